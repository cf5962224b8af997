// What the tests ask of the operating system directly, bypassing the library:
// each platform answers through its own native API (one file per platform),
// so a name the library got wrong cannot be hidden by the same mistake here.
#ifndef ZELIOSTUB_TESTS_NATIVE_H
#define ZELIOSTUB_TESTS_NATIVE_H

#include <zelIOStubContract.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zeltest {

// Names in a folder, as UTF-8, sorted; "." and ".." left out.
std::vector<std::string> listDir(const std::string &dirUtf8);

// Creates a folder and its parents; true if it exists afterwards.
bool makeDirs(const std::string &dirUtf8);

// Whether a descriptor this process holds on the file would pass to a child
// (no close-on-exec): 1 yes, 0 none would, -1 when it cannot be told
// (Windows: handles cannot be listed by file here).
int heldOpenInheritably(const std::string &pathUtf8);

// Makes a symbolic link at linkUtf8 to target (as given: relative or
// absolute); false where the system or the user cannot (Windows without the
// privilege, or Wine without support).
bool makeSymlink(const std::string &targetUtf8, const std::string &linkUtf8, bool folder);

// Creates (or resizes) a file of the given size without writing its bytes.
bool makeSparseFile(const std::string &pathUtf8, std::int64_t size);

// Size of a file in bytes, or -1 when it does not exist.
std::int64_t fileSize(const std::string &pathUtf8);

// Open descriptors/handles of this process, for leak checks; -1 if unknown.
// Under Wine the handle count is always 0: leak checks of one file use
// fileHeldOpen.
int openFileCount();

// Whether this process holds the file (or folder) open: 1 yes, 0 no, -1
// when it cannot be told (it does not exist). Linux: a descriptor in
// /proc/self/fd names it. Windows: an open that shares nothing with other
// handles, which fails with a sharing violation while any is open.
int fileHeldOpen(const std::string &pathUtf8);

// Whether the descriptor (POSIX) or handle (Windows) behind a stream of the
// C runtime the library uses would pass to a child process.
bool inheritable(std::FILE *stream);

// Whether a child started with fork + exec finds the stream's descriptor
// still open: 1 yes, 0 no, -1 where the platform has no fork.
int openInExecChild(std::FILE *stream);

// The thread's last-error code (Windows: GetLastError, which every C runtime
// in the process shares); -1 where the platform has none.
long lastErrorCode();
void setLastErrorCode(long code);

// errno as the library's own C runtime holds it: on Windows the DLL's
// runtime may be another than this binary's (the UCRT for the MSVC-ABI DLL).
int libraryErrno();
void setLibraryErrno(int value);

// The errno the C runtime gives for a directory opened as a file: EISDIR
// on Linux, EACCES on Windows (the system's own ERROR_ACCESS_DENIED).
int directoryErrno();

// A device that reads as empty and swallows writes: /dev/null, NUL.
std::string nullDevice();

// Whether the tests run under Wine, which is laxer than Windows in places.
bool underWine();

// A device every write to fails with a full disk: Linux's /dev/full, which
// Wine also serves as Z:/dev/full; empty where there is none (Windows).
std::string fullDevice();

// Runs body with at most extraBytes more address space than the process
// holds now, and returns what it returns (0 to 254): on Linux in a forked
// child under RLIMIT_AS, where a body that runs out of memory fails with
// ENOMEM, or dies (a sanitizer's allocator aborts): -2; -1 where the limit
// cannot be set. On Windows in the process itself, where only a 32-bit
// process's address space bounds it.
int underAddressLimit(std::uint64_t extraBytes, int (*body)());

// Whether a sanitizer or valgrind adds its own bytes to every allocation
// (the presets tell the tests so), which no memory bound of ours includes.
bool instrumentedAllocator();

// In a body underAddressLimit runs: lowers its limit to extraBytes more
// than the process holds now, or with UINT64_MAX lifts it back to where
// underAddressLimit set it; false where it cannot (Windows).
bool tightenAddressLimit(std::uint64_t extraBytes);

// Makes a file that is not a regular one at pathUtf8: 'p' a FIFO, 's' a
// socket, 'c' a character device (the null device's numbers); false where
// the system or the user cannot (Windows, or a device without privilege).
bool makeSpecialFile(const std::string &pathUtf8, char kind);

// Runs body in a child process with mounts of its own, where each pair
// (from, onto) is bind-mounted from over onto; returns what body returns,
// or -1 where the system does not let this process make such mounts (no
// mount namespace for it, or Windows).
int withBindMounts(const std::vector<std::pair<std::string, std::string>> &binds, int (*body)());

// Whether the system tells two mounts of one file system apart at path:
// statx's mount id, from Linux 5.8 (a user-mode emulator may leave it 0);
// false on Windows, which has no bind mounts.
bool mountIdsKnown(const std::string &pathUtf8);

// Runs body in a child process where one system call ("openat2",
// "fdatasync" or "fsync") fails with errno cause, as in a container whose
// seccomp profile refuses it or on a disk that fails; returns what body
// returns, or -1 where no such filter can be set. On Windows, in the
// process itself, "FlushFileBuffers" as this test program imports it,
// failing with the last-error code cause; any other call: -1.
int withSystemCallRefused(const char *call, int cause, int (*body)());

// The conformance kit's scratch folder serves the project's own tests too.
using ScratchDir = zel::ScratchDir;
using zel::readAll;

} // namespace zeltest

#endif
