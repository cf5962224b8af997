// A large stored entry of an archive on disk, opened through the zip pair
// over the standard pair and read to its end in 64 KiB reads, then read
// again in 4 KiB reads at 64 places out of order, each between two marker
// calls that strace can find:
//   zel_trace_zip ARCHIVE
// writes ARCHIVE first. check_syscalls.cmake counts the reads each makes.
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
    const bool whole = moved == item.bytes.size();
    s = zipfsStubCreate("big", 0);
    bool right = s != nullptr;
    marker("zel-trace-begin");
    for (std::uint32_t i = 0; right && i < 64; ++i) {
        const std::uint32_t at = (i * 2654435761u) % static_cast<std::uint32_t>(item.bytes.size() - 4096);
        right = s->seek(s->handle, static_cast<std::int32_t>(at), SEEK_SET) == 0 &&
                s->read(s->handle, chunk.data(), 4096) == 4096 && item.bytes.compare(at, 4096, chunk.data(), 4096) == 0;
    }
    marker("zel-trace-end");
    zipfsStubDelete(s);
    zipfsUnmountAll();
    std::printf("%zu bytes, random reads %s\n", moved, right ? "right" : "wrong");
    return whole && right ? 0 : 1;
}
