// A large stored entry of an archive on disk, opened through the zip pair
// over the standard pair and read to its end in 64 KiB reads, between two
// marker calls that strace can find:
//   zel_trace_zip ARCHIVE
// writes ARCHIVE first. check_syscalls.cmake counts the reads it makes.
#include <zelIOStub.h>
#include <zelIOStub/zipfs.h>

#include "../support/zipwriter.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

void marker(const char *name) {
    static_cast<void>(access(name, F_OK));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    ziptest::Item item;
    item.name = "big";
    item.method = 0;
    for (size_t i = 0; item.bytes.size() < (size_t{1} << 20); ++i) {
        item.bytes += std::to_string(i * 7919) + " ";
    }
    item.bytes.resize(size_t{1} << 20);
    const std::string archive = ziptest::build({item});
    std::FILE *f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(archive.data(), 1, archive.size(), f) != archive.size() || std::fclose(f) != 0) {
        return 1;
    }
    if (zipfsMount(argv[1], cfileStubCreate, cfileStubDelete, "") != 0) {
        return 1;
    }
    std::vector<char> chunk(65536);
    std::size_t moved = 0;
    marker("zel-trace-begin");
    zelStub *s = zipfsStubCreate("big", 0);
    std::int32_t got = 0;
    while (s != nullptr && (got = s->read(s->handle, chunk.data(), static_cast<std::int32_t>(chunk.size()))) > 0) {
        moved += static_cast<std::size_t>(got);
    }
    zipfsStubDelete(s);
    marker("zel-trace-end");
    zipfsUnmountAll();
    std::printf("%zu bytes\n", moved);
    return moved == item.bytes.size() ? 0 : 1;
}
