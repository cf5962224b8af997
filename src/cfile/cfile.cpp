// The standard-file back end: stubs whose callbacks pass straight through to
// the C library's stream functions.
#include <zelIOStub.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform.h"

namespace zel::cfile {
namespace {

// Indexed by the low three bits of the open-mode code; every mode is binary.
constexpr const char *cfileModeTable[8] = {"rb", "wb", "ab", "rb+", "wb+", "ab+", "rb", "rb"};

std::FILE *stream(void *handle) {
    return static_cast<std::FILE *>(handle);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// Measures the length on the way so the path is walked once. Rejecting here,
// on every platform, keeps two different malformed paths from naming one file.
bool measureUtf8(const char *text, std::size_t *length) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    for (;;) {
        const unsigned c = s[i];
        if (c < 0x80) {
            if (c == 0) {
                *length = i;
                return true;
            }
            ++i;
            continue;
        }
        std::size_t more = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) {
                lo = 0xA0; // overlong
            } else if (c == 0xED) {
                hi = 0x9F; // surrogates
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) {
                lo = 0x90; // overlong
            } else if (c == 0xF4) {
                hi = 0x8F; // above U+10FFFF
            }
        } else {
            return false; // continuation byte, C0/C1 or F5..FF
        }
        // The first continuation byte carries the range limits; a NUL here
        // fails the test, so a cut-off sequence never reads past the end.
        if (s[i + 1] < lo || s[i + 1] > hi) {
            return false;
        }
        for (std::size_t k = 2; k <= more; ++k) {
            if ((s[i + k] & 0xC0u) != 0x80u) {
                return false;
            }
        }
        i += more + 1;
    }
}

std::int32_t ZEL_CALL cfileRead(void *handle, void *buffer, std::int32_t length) {
    // A negative length would become an enormous element count.
    if (length <= 0) {
        return 0;
    }
    return static_cast<std::int32_t>(std::fread(buffer, 1, static_cast<std::size_t>(length), stream(handle)));
}

// The read of the write-only codes (1, 2). A stream would fail it, setting
// its error indicator, which the write-back check would then take for lost
// data; the answer is the stream's own (nothing read, EBADF) without it.
std::int32_t ZEL_CALL cfileReadNothing(void * /*handle*/, void * /*buffer*/, std::int32_t length) {
    if (length > 0) {
        errno = EBADF;
    }
    return 0;
}

std::int32_t ZEL_CALL cfileWrite(void *handle, const void *data, std::int32_t length) {
    if (length <= 0) {
        return 0;
    }
    return static_cast<std::int32_t>(std::fwrite(data, 1, static_cast<std::size_t>(length), stream(handle)));
}

std::int32_t ZEL_CALL cfileTell(void *handle) {
    // A position past 2^31 - 1 cannot be expressed; -1 rather than a wrong one.
    const std::int64_t position = tell64(stream(handle));
    if (position < 0 || position > INT32_MAX) {
        return -1;
    }
    return static_cast<std::int32_t>(position);
}

std::int32_t ZEL_CALL cfileSeek(void *handle, std::int32_t offset, std::int32_t origin) {
    return seek64(stream(handle), offset, origin);
}

// The seek of the codes that write. The C runtimes drop a buffer they could
// not write out, so a second write-back check would find nothing left to fail
// on; the stream's error indicator, which no seek clears, keeps the failure.
// Only the check itself consults it: other seeks still move, so a host can
// read back what did reach the file.
std::int32_t ZEL_CALL cfileSeekWriting(void *handle, std::int32_t offset, std::int32_t origin) {
    std::FILE *s = stream(handle);
    const int moved = seek64(s, offset, origin);
    if (moved != 0 || offset != 0 || origin != SEEK_CUR || std::ferror(s) == 0) {
        return moved;
    }
    errno = EIO; // the failure was met earlier, and its cause is gone with it
    return -1;
}

std::int32_t ZEL_CALL cfileEof(void *handle) {
    return std::feof(stream(handle));
}

// Whether a record is one this pair made: all five callbacks are this pair's.
// A wrapper that copies a record of ours and replaces some of them is not.
bool isOurs(const zelStub *stub) {
    return (stub->read == cfileRead || stub->read == cfileReadNothing) && stub->write == cfileWrite &&
           stub->tell == cfileTell &&
           (stub->seek == cfileSeek || stub->seek == cfileSeekWriting) && stub->eof == cfileEof;
}

} // namespace
} // namespace zel::cfile

extern "C" ZEL_API zelStub *ZEL_CALL cfileStubCreate(const char *path, std::int32_t mode) {
    using namespace zel::cfile;
    std::size_t length = 0;
    if (path == nullptr || *path == '\0') {
        refuse(Refusal::InvalidArgument);
        return nullptr;
    }
    if (!measureUtf8(path, &length)) {
        refuse(Refusal::NotUtf8);
        return nullptr;
    }
    const char *streamMode = cfileModeTable[static_cast<std::uint32_t>(mode) & 7u];
    // The C allocator: exhausted memory is a null result, never an exception.
    // malloc, not calloc: every field is set below, and the stream fills its
    // buffer itself. A mode that creates or truncates changes the disk at the
    // open, so its record is taken first: running out of memory must not cost
    // a file its contents, nor leave one the host never got a stub for.
    zelStub *stub = nullptr;
    if (streamMode[0] != 'r') {
        stub = static_cast<zelStub *>(std::malloc(sizeof(zelStub)));
        if (stub == nullptr) {
            refuse(Refusal::NoMemory);
            return nullptr;
        }
    }
    const Opened opened = openUtf8(path, length, streamMode);
    if (opened.stream == nullptr) {
        const int cause = errno; // the open's, which free must not overwrite
        std::free(stub);
        errno = cause;
        return nullptr;
    }
    if (stub == nullptr) {
        // A reading mode changed nothing on disk, so its record may follow the
        // open, and carry the stream's buffer if the platform wants one of ours:
        // one allocation, living exactly as long as the stream.
        stub = static_cast<zelStub *>(std::malloc(sizeof(zelStub) + opened.bufferSize));
        if (stub == nullptr) {
            static_cast<void>(std::fclose(opened.stream)); // nothing written yet, so nothing lost
            refuse(Refusal::NoMemory);
            return nullptr;
        }
        if (opened.bufferSize != 0) {
            // Before any I/O, as setvbuf requires; it cannot fail on a new
            // stream with a valid mode, and the stream would work unbuffered anyway.
            static_cast<void>(
                std::setvbuf(opened.stream, reinterpret_cast<char *>(stub + 1), _IOFBF, opened.bufferSize));
        }
    }
    // The codes that write have a seek of their own (the write-back check),
    // and the write-only ones a read of their own.
    const bool reads = streamMode[0] == 'r' || streamMode[2] == '+';
    const bool writes = streamMode[0] != 'r' || streamMode[2] == '+';
    stub->read = reads ? cfileRead : cfileReadNothing;
    stub->write = cfileWrite;
    stub->tell = cfileTell;
    stub->seek = writes ? cfileSeekWriting : cfileSeek;
    stub->eof = cfileEof;
    stub->handle = opened.stream;
    return stub;
}

extern "C" ZEL_API void ZEL_CALL cfileStubDelete(zelStub *stub) {
    // A record of another pair (a mistake after a re-registration) is left
    // alone: closing what is no stream would corrupt the process.
    if (stub == nullptr || !zel::cfile::isOurs(stub)) {
        return;
    }
    // A failed close (unwritable buffered data) has no one to report to: a
    // host that must know checks with seek(handle, 0, SEEK_CUR) first. The
    // record is freed all the same, after the close, since it may hold the
    // stream's buffer.
    static_cast<void>(std::fclose(zel::cfile::stream(stub->handle)));
    std::free(stub);
}
