// Differential fuzzer: one open-mode code and a sequence of calls, run once
// through a standard stub and once straight on a C stream over a twin file.
// Every result and the final bytes of both files must agree, except where the
// stub departs on purpose (negative lengths transfer nothing; a read of a
// write-only stub leaves the stream alone).
#include <zelIOStub.h>

#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const kModes[8] = {"rb", "wb", "ab", "rb+", "wb+", "ab+", "rb", "rb"};

[[noreturn]] void mismatch(const char *what, long a, long b) {
    std::fprintf(stderr, "mismatch in %s: stub %ld, stream %ld\n", what, a, b);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in{data, size};
    const Start start = readStart(in);
    const std::string pathStub = scratch() + "/stub";
    const std::string pathRaw = scratch() + "/raw";
    seed(pathStub, start.exists, start.initial);
    seed(pathRaw, start.exists, start.initial);

    const bool writeOnly = start.mode == 1u || start.mode == 2u;
    zelStub *stub = cfileStubCreate(pathStub.c_str(), start.code);
    std::FILE *raw = std::fopen(pathRaw.c_str(), kModes[start.mode]);
    if ((stub == nullptr) != (raw == nullptr)) {
        mismatch("create", stub != nullptr, raw != nullptr);
    }
    if (stub == nullptr) {
        return 0;
    }

    const char *source = sourceBytes();
    static std::vector<char> bufStub(1 << 15);
    static std::vector<char> bufRaw(1 << 15);

    while (in.more()) {
        switch (in.u8() % 5) {
        case 0: { // read
            const std::int16_t length = in.i16();
            std::memset(bufStub.data(), 0x5A, 64);
            const std::int32_t got = stub->read(stub->handle, bufStub.data(), length);
            if (length < 0) {
                if (got != 0 || bufStub[0] != 0x5A) {
                    mismatch("negative read", got, 0);
                }
                break;
            }
            if (writeOnly) {
                // The stub answers without the stream: glibc's fread there
                // can drop what is buffered for writing.
                if (got != 0) {
                    mismatch("read of a write-only stub", got, 0);
                }
                break;
            }
            const auto want = static_cast<long>(std::fread(bufRaw.data(), 1, static_cast<std::size_t>(length), raw));
            if (got != want) {
                mismatch("read", got, want);
            }
            if (std::memcmp(bufStub.data(), bufRaw.data(), static_cast<std::size_t>(want)) != 0) {
                mismatch("read bytes", 0, 1);
            }
            break;
        }
        case 1: { // write
            const std::int16_t length = in.i16();
            const std::int32_t put = stub->write(stub->handle, source, length);
            if (length < 0) {
                if (put != 0) {
                    mismatch("negative write", put, 0);
                }
                break;
            }
            const auto want = static_cast<long>(std::fwrite(source, 1, static_cast<std::size_t>(length), raw));
            if (put != want) {
                mismatch("write", put, want);
            }
            break;
        }
        case 2: { // seek
            const std::int16_t offset = in.i16();
            const int origin = in.u8() % 4; // 3 is no origin at all
            const bool okStub = stub->seek(stub->handle, offset, origin) == 0;
            const bool okRaw = fseeko(raw, offset, origin) == 0;
            if (okStub != okRaw) {
                mismatch("seek", okStub, okRaw);
            }
            break;
        }
        case 3: { // tell
            const long got = stub->tell(stub->handle);
            const long want = static_cast<long>(ftello(raw));
            if (got != want) {
                mismatch("tell", got, want);
            }
            break;
        }
        default: { // eof
            const bool got = stub->eof(stub->handle) != 0;
            const bool want = std::feof(raw) != 0;
            if (got != want) {
                mismatch("eof", got, want);
            }
            break;
        }
        }
    }
    cfileStubDelete(stub);
    std::fclose(raw);
    if (slurp(pathStub) != slurp(pathRaw)) {
        mismatch("final contents", 0, 1);
    }
    return 0;
}
