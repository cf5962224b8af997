// A save of 4 KiB over PATH between two marker calls that strace can find:
// through the search path (PATH's folder mounted as its write layer: the
// save written to PATH.tmp, then renamed over PATH; the folder's first save
// made before, as a game saves again and again), or by hand (the durable
// replace's own calls):
//   zel_trace_save search|hand PATH
// check_syscalls.cmake compares what they make.
#include <zelIOStub/searchfs.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

void marker(const char *name) {
    static_cast<void>(access(name, F_OK));
}

char buffer[4096];

bool byHand(const std::string &folder, const std::string &save) {
    const std::string temporary = folder + "/" + save + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, buffer, sizeof buffer) != static_cast<ssize_t>(sizeof buffer) || fdatasync(fd) != 0 ||
        close(fd) != 0 || rename(temporary.c_str(), (folder + "/" + save).c_str()) != 0) {
        return false;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir >= 0 && fsync(dir) == 0 && close(dir) == 0;
}

bool throughSearch(const std::string &save) {
    const std::string temporary = save + ".tmp";
    zelStub *s = searchfsStubCreate(temporary.c_str(), 1);
    if (s == nullptr || s->write(s->handle, buffer, sizeof buffer) != static_cast<std::int32_t>(sizeof buffer)) {
        return false;
    }
    searchfsStubDelete(s);
    return searchfsRename(temporary.c_str(), save.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *slash = argc == 3 ? std::strrchr(argv[2], '/') : nullptr;
    if (slash == nullptr) {
        std::fprintf(stderr, "usage: %s search|hand PATH\n", argv[0]);
        return 2;
    }
    const std::string folder(argv[2], static_cast<size_t>(slash - argv[2]));
    const std::string save = slash + 1;
    const bool search = std::strcmp(argv[1], "search") == 0;
    std::memset(buffer, 's', sizeof buffer);
    if (search) {
        const int32_t layer = searchfsMountFolder(folder.c_str(), "", 0);
        if (layer <= 0 || searchfsSetWriteLayer(layer) != 0 || !throughSearch(save)) {
            return 1;
        }
    }
    marker("zel-trace-begin");
    const bool saved = search ? throughSearch(save) : byHand(folder, save);
    marker("zel-trace-end");
    searchfsUnmountAll();
    std::printf("saved: %d\n", saved ? 1 : 0);
    return saved ? 0 : 1;
}
