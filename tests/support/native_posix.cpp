/*
 * Puts to Linux the questions a test cannot ask portably. What the process holds or maps is read
 * from /proc/self. Conditions that could not be lifted again, such as a hard address limit,
 * private mounts or a system call filter, are set up in a forked child, which runs the body and
 * hands its result back as the exit status. So the low eight bits of that result are what arrives,
 * and 255 is kept for a failed set-up. tightenAddressLimit instead changes the calling process
 * itself.
 */
#include "native.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <cstddef>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltest {

// A folder that cannot be opened gives the same empty list as an empty one. readdir promises no
// order, so the sort makes listings comparable.
std::vector<std::string> listDir(const std::string &dirUtf8) {
    std::vector<std::string> names;
    DIR *dir = opendir(dirUtf8.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool makeSymlink(const std::string &targetUtf8, const std::string &linkUtf8, bool /*folder*/) {
    return symlink(targetUtf8.c_str(), linkUtf8.c_str()) == 0;
}

bool makeSparseFile(const std::string &pathUtf8, std::int64_t size) {
    // Append mode creates a missing file but keeps the bytes of an existing one; ftruncate then
    // cuts it or extends it with a hole.
    FILE *f = std::fopen(pathUtf8.c_str(), "ab");
    if (f == nullptr) {
        return false;
    }
    const bool ok = ftruncate(fileno(f), static_cast<off_t>(size)) == 0;
    return std::fclose(f) == 0 && ok;
}

std::int64_t fileSize(const std::string &pathUtf8) {
    struct stat info {};
    return stat(pathUtf8.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

// The count takes in ".", ".." and the descriptor opendir itself holds, so the difference between
// two calls is what means something.
int openFileCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

namespace {

// The descriptors this process holds on the file, as /proc/self/fd lists
// them; false when that cannot be told.
bool descriptorsOf(const std::string &pathUtf8, std::vector<int> *found) {
    struct stat file {};
    DIR *dir = stat(pathUtf8.c_str(), &file) == 0 ? opendir("/proc/self/fd") : nullptr;
    if (dir == nullptr) {
        return false;
    }
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        struct stat open {};
        // "." and ".." fail the end test, and the walk's own descriptor is left out. Device and
        // inode together identify a file, so one opened through another hard link or a symlink
        // still matches.
        if (*end == '\0' && fd != dirfd(dir) && fstat(static_cast<int>(fd), &open) == 0 &&
            open.st_dev == file.st_dev && open.st_ino == file.st_ino) {
            found->push_back(static_cast<int>(fd));
        }
    }
    closedir(dir);
    return true;
}

} // namespace

int fileHeldOpen(const std::string &pathUtf8) {
    std::vector<int> fds;
    if (!descriptorsOf(pathUtf8, &fds)) {
        return -1;
    }
    return fds.empty() ? 0 : 1;
}

int heldOpenInheritably(const std::string &pathUtf8) {
    std::vector<int> fds;
    if (!descriptorsOf(pathUtf8, &fds)) {
        return -1;
    }
    for (const int fd : fds) {
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            return 1;
        }
    }
    return 0;
}

bool inheritable(std::FILE *stream) {
    const int flags = fcntl(fileno(stream), F_GETFD);
    // The -1 of a failed query has all bits set, so the mask alone would read it as close-on-exec.
    return flags == -1 || (flags & FD_CLOEXEC) == 0;
}

int openInExecChild(std::FILE *stream) {
    // exec keeps the process id, so $$ in the shell is the child, and its fd folder shows what
    // survived the exec.
    const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fileno(stream));
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    // test exits 0 for present and 1 for absent; anything above, such as the 127 of a failed
    // execl, is no answer.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        return -1;
    }
    return WEXITSTATUS(status) == 0 ? 1 : 0;
}

long lastErrorCode() {
    return -1;
}

void setLastErrorCode(long /*code*/) {}

std::string nullDevice() {
    return "/dev/null";
}

int directoryErrno() {
    return EISDIR;
}

int libraryErrno() {
    return errno;
}

void setLibraryErrno(int value) {
    errno = value;
}

bool underWine() {
    return false;
}

namespace {

// What the process maps now, sanitizers' reservations included.
std::uint64_t mappedKiBNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::uint64_t mappedKiB = 0;
    while (std::getline(status, line)) {
        if (line.compare(0, 7, "VmSize:") == 0) {
            mappedKiB = std::strtoull(line.c_str() + 7, nullptr, 10);
        }
    }
    return mappedKiB;
}

} // namespace

bool tightenAddressLimit(std::uint64_t extraBytes) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0) {
        return false;
    }
    // Only the soft limit moves, so UINT64_MAX can later raise it back to the hard one. The min is
    // there because setrlimit refuses a soft limit above the hard.
    limit.rlim_cur = extraBytes == UINT64_MAX ? limit.rlim_max
                                              : std::min<rlim_t>(limit.rlim_max, mappedKiBNow() * 1024 + extraBytes);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

int underAddressLimit(std::uint64_t extraBytes, int (*body)()) {
    const std::uint64_t mappedKiB = mappedKiBNow();
    const pid_t child = fork();
    if (child == 0) {
        struct rlimit limit;
        // With 2048 KiB mapped and extraBytes 4096, the limit is 2097152 + 4096 = 2101248 bytes.
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(mappedKiB * 1024 + extraBytes);
        if (mappedKiB == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(255);
        }
        _exit(body() & 0xFF);
    }
    int how = 0;
    if (child < 0 || waitpid(child, &how, 0) != child) {
        return -1;
    }
    if (!WIFEXITED(how)) {
        // Keeps a body killed by a signal apart from a failed set-up.
        return -2;
    }
    return WEXITSTATUS(how) == 255 ? -1 : WEXITSTATUS(how);
}

std::string fullDevice() {
    return access("/dev/full", W_OK) == 0 ? "/dev/full" : "";
}

bool makeSpecialFile(const std::string &pathUtf8, char kind) {
    switch (kind) {
    case 'p':
        return mkfifo(pathUtf8.c_str(), 0666) == 0;
    case 'c':
        return mknod(pathUtf8.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    case 's': {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name needs a zero after it: with Linux's 108 bytes, the longest path taken is 107.
        if (pathUtf8.size() >= sizeof address.sun_path) {
            return false;
        }
        pathUtf8.copy(address.sun_path, pathUtf8.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0) {
            close(fd);
        }
        return made;
    }
    default:
        return false;
    }
}

namespace {

bool writeText(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    return written;
}

// What a child that set itself up and ran a body returned: the body's
// status, or -1 when the set-up failed (it exits 255) or it did not exit.
int setUpChildResult(pid_t child) {
    int how = 0;
    if (child < 0 || waitpid(child, &how, 0) != child || !WIFEXITED(how) || WEXITSTATUS(how) == 255) {
        return -1;
    }
    return WEXITSTATUS(how);
}

} // namespace

bool mountIdsKnown(const std::string &pathUtf8) {
    struct statx info {};
    // statx can succeed without filling the field; the mask tells whether the kernel did.
    return statx(AT_FDCWD, pathUtf8.c_str(), 0, STATX_MNT_ID, &info) == 0 && (info.stx_mask & STATX_MNT_ID) != 0 &&
           info.stx_mnt_id != 0;
}

int withBindMounts(const std::vector<std::pair<std::string, std::string>> &binds, int (*body)()) {
    // Read before unshare: in a new user namespace without a map, getuid and getgid answer the
    // overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    const pid_t child = fork();
    if (child == 0) {
        // Root may make a mount namespace alone; anyone else, inside a user
        // namespace of their own, where the machine allows one.
        if (unshare(CLONE_NEWNS) != 0) {
            // "deny" goes to setgroups before gid_map is written, or the kernel refuses that map
            // to an unprivileged process. User 1000 writes "1000 1000 1": one id, mapped to
            // itself.
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeText("/proc/self/setgroups", "deny") ||
                !writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                !writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
                _exit(255);
            }
        }
        // Without private propagation the binds could spread to the parent's mount namespace. They
        // vanish with the child, so nothing is unmounted.
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(255);
        }
        for (const auto &bind : binds) {
            if (mount(bind.first.c_str(), bind.second.c_str(), "none", MS_BIND, nullptr) != 0) {
                _exit(255);
            }
        }
        _exit(body() & 0xFF);
    }
    return setUpChildResult(child);
}

int withSystemCallRefused(const char *call, int cause, int (*body)()) {
    const std::string name = call;
    const long number = name == "openat2" ? SYS_openat2 : name == "fdatasync" ? SYS_fdatasync : name == "fsync" ? SYS_fsync : -1;
    if (number < 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The filter loads the call's number. On a match it goes on to the next statement, which
        // returns cause as errno; otherwise it skips one and allows. With cause 5 the call fails
        // with errno 5 and does not run.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, nr))),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(cause) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // An unprivileged process may install a filter only after giving up new privileges.
        // Neither step can be reversed, hence the child.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(255);
        }
        _exit(body() & 0xFF);
    }
    return setUpChildResult(child);
}

} // namespace zeltest
