// Path fuzzer: arbitrary bytes as a file name in a scratch folder, with an
// arbitrary open-mode code. Nothing may crash, and a name that is not valid
// UTF-8 must never create a file.
#include <zelIOStub.h>

#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

// Decodes code points and checks them, a different route from the library's
// byte-range tables.
bool validUtf8(const std::string &s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + n >= s.size()) { // cut off
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3Fu);
        }
        const std::uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Removes what the last input created; returns how many entries there were.
int sweep() {
    int entries = 0;
    DIR *dir = opendir(scratch().c_str());
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            ++entries;
            unlink((scratch() + "/" + name).c_str());
        }
    }
    closedir(dir);
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto code = static_cast<std::int32_t>((static_cast<std::uint32_t>(data[0]) << 24) | data[0]);
    std::string name;
    for (std::size_t i = 1; i < size && data[i] != 0 && name.size() < 200; ++i) {
        // Stay inside the scratch folder: no separators.
        name.push_back(data[i] == '/' ? '_' : static_cast<char>(data[i]));
    }
    const std::string path = scratch() + "/" + name;
    zelStub *stub = cfileStubCreate(path.c_str(), code);
    if (stub != nullptr) {
        if (!validUtf8(name)) {
            std::fprintf(stderr, "a malformed name opened\n");
            std::abort();
        }
        stub->write(stub->handle, "x", 1);
        stub->tell(stub->handle);
        stub->eof(stub->handle);
        cfileStubDelete(stub);
    }
    if (sweep() != 0 && !validUtf8(name)) {
        std::fprintf(stderr, "a malformed name created a file\n");
        std::abort();
    }
    return 0;
}
