// POSIX: file names are bytes and UTF-8 is their encoding, so the path is
// opened as given. Large-file support comes from _FILE_OFFSET_BITS=64.
#include "platform.h"

#include <sys/stat.h>
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace zel::cfile {

std::FILE *openUtf8(const char *path, std::size_t /*length*/, const char *mode) {
    std::FILE *stream = std::fopen(path, mode);
    if (stream == nullptr) {
        return nullptr;
    }
    // fopen of a directory for reading succeeds on Linux, and every read then
    // fails without setting end-of-file: a host reading until eof would spin.
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0 || S_ISDIR(info.st_mode)) {
        static_cast<void>(std::fclose(stream)); // nothing to report: the open is refused
        return nullptr;
    }
    return stream;
}

std::int64_t tell64(std::FILE *stream) {
    return static_cast<std::int64_t>(ftello(stream));
}

int seek64(std::FILE *stream, std::int64_t offset, int origin) {
    return fseeko(stream, static_cast<off_t>(offset), origin);
}

} // namespace zel::cfile
