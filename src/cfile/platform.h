// The one seam between the standard-file back end and the operating system.
// Each platform implements these in its own file (platform_posix.cpp,
// platform_win32.cpp); the back end itself never asks which platform it is on.
#ifndef ZELIOSTUB_CFILE_PLATFORM_H
#define ZELIOSTUB_CFILE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zel::cfile {

// What an open hands back: the stream, and the size of the buffer the caller
// must give it with setvbuf before any I/O (0: the C library chooses).
struct Opened {
    std::FILE *stream;
    std::size_t bufferSize;
};

// Opens the file named by path (length bytes of valid UTF-8, no NUL, length
// > 0) with a C stream mode, never inheritable by child processes. The
// stream is null if the file cannot be opened or is a directory; the cause
// is then left as refuse() leaves it, with the system's or C library's own
// code. Allocates nothing that outlives the call but the stream, and nothing
// at all after the file is opened or created.
Opened openUtf8(const char *path, std::size_t length, const char *mode);

// Why the back end turns an open down without asking the system.
enum class Refusal { InvalidArgument, NotUtf8, NoMemory };

// Leaves the cause of a failed open where a host can read it: errno, and on
// Windows also the thread's last-error code, which every C runtime in the
// process shares (each has its own errno).
void refuse(Refusal why);

// 64-bit stream position, or -1 on failure.
std::int64_t tell64(std::FILE *stream);

// 64-bit seek with the C library's origins; 0 on success, nonzero on failure,
// including when data buffered for writing could not be written out.
int seek64(std::FILE *stream, std::int64_t offset, int origin);

} // namespace zel::cfile

#endif
