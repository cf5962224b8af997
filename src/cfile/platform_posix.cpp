// POSIX: file names are bytes and UTF-8 is their encoding, so the path is
// opened as given. Large-file support comes from _FILE_OFFSET_BITS=64.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace zel::cfile {

Opened openUtf8(const char *path, std::size_t /*length*/, const char *mode) {
    // "e": O_CLOEXEC on the open itself, so no fork on another thread can
    // hand the descriptor to a child in between.
    char flagged[6] = {};
    std::size_t n = 0;
    for (; n < 3 && mode[n] != '\0'; ++n) {
        flagged[n] = mode[n];
    }
    flagged[n] = 'e';
    std::FILE *stream = std::fopen(path, flagged);
    if (stream == nullptr) {
        return {nullptr, 0};
    }
    // Only plain "rb" can open a directory: every mode that writes fails
    // with EISDIR, so they need no check and no extra system call.
    if (std::strcmp(mode, "rb") != 0) {
        return {stream, 0};
    }
    // fopen of a directory for reading succeeds, and every read then fails
    // without setting end-of-file: a host reading until eof would spin.
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0 || S_ISDIR(info.st_mode)) {
        const int cause = S_ISDIR(info.st_mode) ? EISDIR : errno;
        static_cast<void>(std::fclose(stream)); // nothing was written, so nothing to lose
        errno = cause;
        return {nullptr, 0};
    }
    // The C library would fstat again at the first read to size the buffer;
    // this one answered that already. Sized as it would size it. Terminals,
    // pipes and devices keep its own choice (it line-buffers terminals).
    if (!S_ISREG(info.st_mode)) {
        return {stream, 0};
    }
    const bool blockSizeFits = info.st_blksize > 0 && info.st_blksize < BUFSIZ;
    return {stream, blockSizeFits ? static_cast<std::size_t>(info.st_blksize) : std::size_t{BUFSIZ}};
}

void refuse(Refusal why) {
    switch (why) {
    case Refusal::InvalidArgument:
        errno = EINVAL;
        break;
    case Refusal::NotUtf8:
        errno = EILSEQ;
        break;
    case Refusal::NoMemory:
        errno = ENOMEM;
        break;
    }
}

std::int64_t tell64(std::FILE *stream) {
    return static_cast<std::int64_t>(ftello(stream));
}

// glibc writes out pending data before any seek and fails the seek when it
// cannot, so seek(0, SEEK_CUR) tells a host whether its writes got through.
int seek64(std::FILE *stream, std::int64_t offset, int origin) {
    return fseeko(stream, static_cast<off_t>(offset), origin);
}

} // namespace zel::cfile
