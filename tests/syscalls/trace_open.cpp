// One open, a transfer and a close, through a standard stub, a confined
// stub (the file's folder as the root, by openat2 or by the walk) or a raw
// C stream, between two marker calls that strace can find:
//   zel_trace_open raw|stub|confined|walked read|write PATH
// or a save renamed over PATH by the confined folder's rename, from PATH's
// folder or from a folder beneath it:
//   zel_trace_open rename -|across PATH
// check_syscalls.cmake compares what they make.
#include <zelIOStub.h>
#include <zelIOStub/confine.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void marker(const char *name) {
    static_cast<void>(access(name, F_OK));
}

char buffer[4096];

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s raw|stub|confined|walked read|write PATH\n", argv[0]);
        return 2;
    }
    const bool stub = std::strcmp(argv[1], "stub") == 0;
    const bool walked = std::strcmp(argv[1], "walked") == 0;
    const bool confined = walked || std::strcmp(argv[1], "confined") == 0;
    const bool reading = std::strcmp(argv[2], "read") == 0;
    const char *path = argv[3];
    std::memset(buffer, 'w', sizeof buffer);
    // Grow the heap once beforehand, so neither side's first allocation
    // shows up as a brk of its own.
    void *volatile warm = std::malloc(64 * 1024); // volatile: not elided
    std::free(warm);

    const char *slash = std::strrchr(path, '/');
    if (std::strcmp(argv[1], "rename") == 0) {
        // A save: PATH.tmp (or tmp/PATH.tmp), written, renamed over PATH.
        confineFolder *folder = slash != nullptr ? confineFolderOpen(std::string(path, slash).c_str()) : nullptr;
        const std::string save = slash != nullptr ? slash + 1 : "";
        const bool across = std::strcmp(argv[2], "across") == 0;
        const std::string temporary = (across ? "tmp/" : "") + save + ".tmp";
        if (folder == nullptr || (across && confineFolderMakeFolder(folder, "tmp") != 0)) {
            return 1;
        }
        zelStub *s = confineFolderStubCreate(folder, temporary.c_str(), 1);
        if (s == nullptr || s->write(s->handle, buffer, sizeof buffer) != static_cast<std::int32_t>(sizeof buffer) ||
            s->seek(s->handle, 0, SEEK_CUR) != 0) {
            return 1;
        }
        confineStubDelete(s);
        marker("zel-trace-begin");
        const int renamed = confineFolderRename(folder, temporary.c_str(), save.c_str());
        marker("zel-trace-end");
        confineFolderClose(folder);
        std::printf("renamed: %d\n", renamed);
        return renamed == 0 ? 0 : 1;
    }
    if (confined) {
        if (slash == nullptr || confineSetRoot(std::string(path, slash).c_str()) != 0) {
            return 1;
        }
        confineForceWalk(walked ? 1 : 0);
    }

    marker("zel-trace-begin");
    std::size_t moved = 0;
    if (stub || confined) {
        zelStub *s = confined ? confineStubCreate(slash + 1, reading ? 0 : 1) : cfileStubCreate(path, reading ? 0 : 1);
        if (s == nullptr) {
            return 1;
        }
        if (reading) {
            std::int32_t got = 0;
            while ((got = s->read(s->handle, buffer, sizeof buffer)) > 0) {
                moved += static_cast<std::size_t>(got);
            }
        } else {
            moved = static_cast<std::size_t>(s->write(s->handle, buffer, sizeof buffer));
        }
        if (confined) {
            confineStubDelete(s);
        } else {
            cfileStubDelete(s);
        }
    } else {
        std::FILE *f = std::fopen(path, reading ? "rb" : "wb");
        if (f == nullptr) {
            return 1;
        }
        if (reading) {
            std::size_t got = 0;
            while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                moved += got;
            }
        } else {
            moved = std::fwrite(buffer, 1, sizeof buffer, f);
        }
        std::fclose(f);
    }
    marker("zel-trace-end");
    std::printf("%zu bytes\n", moved);
    return moved > 0 ? 0 : 1;
}
