// The zip pair against PhysicsFS (Debian's libphysfs-dev, where installed)
// and against zlib's own inflate of the same stream into memory, the floor
// no reader of a deflated entry goes below ("floor"; "checked" adds zlib's
// CRC-32 of the output, as the zip pair checks every entry). One 16 MiB entry, deflated as
// Python's zipfile deflates (zlib level 6, raw), in an archive on disk read
// through the standard pair; and an archive of 10,000 small entries to mount.
//   sequential: the entry read in 64 KiB reads after a fresh mount (the
//               first read, which checks the CRC and builds the index; the
//               mount itself is left out of the time, on both sides);
//   reread:     the same from open to close, the archive mounted before;
//   random4k:   a 4 KiB read at a random offset, the stub open and the entry
//               read through once before (so the zip pair's index is built);
//   mount10000: mounting, then unmounting, the archive of 10,000 entries;
//   stored:     the same 16 MiB stored, read in order from a fresh mount,
//               against the same bytes read through the inner pair
//               ("inner"; "innercrc" with their CRC-32, as the pair
//               computes it), and again with the archive mounted
//               (storedagain).
// Built on ISA-L, "isal" is ISA-L's inflate of the stream in one call with
// its CRC-32, the floor of that build. zel_bench_zipfs_zlib is the same
// benchmark with the pair on zlib. The index's memory after a read through
// and the inflater are printed first.
#include <zelIOStub/zipfs.h>

#include "../pairs/src/zipfs/parts.h"
#include "../tests/support/zipwriter.h"
#include "ratio.h"
#include "zip_rows.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#ifdef ZEL_HAVE_PHYSFS
#include <physfs.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kEntrySize = 16u << 20;

struct Fixture {
    std::string folder;
    std::string big;     // the archive with the one big entry
    std::string stored;  // the same entry stored
    size_t storedAt = 0; // where its bytes start
    std::string many;    // 10,000 entries
    std::string stream;  // the big entry's deflated bytes
    std::string content; // and what they stand for
    std::vector<size_t> offsets;

    Fixture() {
        char pattern[] = "/tmp/zel-bench-zip-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        folder = pattern;
        content = sample(kEntrySize);
        ziptest::Item entry;
        entry.name = "big.txt";
        entry.bytes = content;
        stream = ziptest::deflateRaw(content);
        big = folder + "/big.zip";
        write(big, ziptest::build({entry}));
        entry.method = 0;
        const std::string storedBytes = ziptest::build({entry});
        storedAt = storedBytes.find(content.substr(0, 4096));
        stored = folder + "/stored.zip";
        write(stored, storedBytes);
        std::vector<ziptest::Item> items(10000);
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].name = "dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
            items[i].bytes = "entry " + std::to_string(i) + "\n";
        }
        many = folder + "/many.zip";
        write(many, ziptest::build(items));
        std::mt19937 random(4);
        for (int i = 0; i < 4096; ++i) {
            offsets.push_back(random() % (kEntrySize - 4096));
        }
    }
    ~Fixture() {
        std::remove(big.c_str());
        std::remove(stored.c_str());
        std::remove(many.c_str());
        std::remove(folder.c_str());
    }
    static void write(const std::string &path, const std::string &bytes) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::abort();
        }
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// zlib's inflate of the whole stream in one call into one buffer.
bool inflateWhole(const Fixture &f, std::string &out) {
    z_stream s{};
    inflateInit2(&s, -MAX_WBITS);
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(f.stream.data()));
    s.avail_in = static_cast<uInt>(f.stream.size());
    s.next_out = reinterpret_cast<Bytef *>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    const bool ended = inflate(&s, Z_FINISH) == Z_STREAM_END;
    inflateEnd(&s);
    return ended;
}

// The floor; and with the check every careful reader adds, zlib's CRC-32
// of the output, which the zip pair computes on every entry.
void floorSequential(benchmark::State &state, bool checked) {
    const Fixture &f = fixture();
    std::string out(kEntrySize, '\0');
    const uLong expected = ziptest::crcOf(f.content);
    for (auto _ : state) {
        if (!inflateWhole(f, out) ||
            (checked && crc32_z(0, reinterpret_cast<const Bytef *>(out.data()), out.size()) != expected)) {
            state.SkipWithError("inflate");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntrySize));
}
BENCHMARK_CAPTURE(floorSequential, plain, false)->Name("floor/sequential")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floorSequential, checked, true)->Name("checked/sequential")->Unit(benchmark::kMillisecond);
// The floor again, beside the rereads in the ratios.
BENCHMARK_CAPTURE(floorSequential, again, false)->Name("floor/reread")->Unit(benchmark::kMillisecond);

#ifdef ZEL_ZIPFS_ISAL
void isalSequential(benchmark::State &state) {
    isalWhole(state, fixture().stream, fixture().content);
}
BENCHMARK(isalSequential)->Name("isal/sequential")->Unit(benchmark::kMillisecond);
BENCHMARK(isalSequential)->Name("isal/reread")->Unit(benchmark::kMillisecond);
#endif

// An entry's first read after the mount checks its CRC and builds its
// index; a later stub on it finds both done (reread). The deflated
// archive, or the stored one (whose bytes innerStored reads through the
// standard pair as they lie in the archive).
void readThrough(benchmark::State &state, const std::string &archive, bool first) {
    readEntry(state, archive, "big.txt", kEntrySize, first);
}

void zipSequential(benchmark::State &state, bool first) {
    readThrough(state, fixture().big, first);
}
BENCHMARK_CAPTURE(zipSequential, first, true)->Name("zipfs/sequential")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipSequential, reread, false)->Name("zipfs/reread")->Unit(benchmark::kMillisecond);

void zipStored(benchmark::State &state, bool first) {
    readThrough(state, fixture().stored, first);
}
BENCHMARK_CAPTURE(zipStored, first, true)->Name("zipfs/stored")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipStored, again, false)->Name("zipfs/storedagain")->Unit(benchmark::kMillisecond);

// The stored entry's bytes read through the standard pair where they lie
// in the archive; with checked, each chunk's CRC-32 too, by the function
// the pair checks entries with (ISA-L's where built, else zlib's).
void innerStored(benchmark::State &state, bool checked) {
    const Fixture &f = fixture();
    std::vector<char> chunk(65536);
    const uint32_t expected = checked ? ziptest::crcOf(f.content) : 0;
    for (auto _ : state) {
        uint32_t crc = 0;
        zelStub *s = cfileStubCreate(f.stored.c_str(), 0);
        size_t total = 0;
        int32_t got;
        if (s == nullptr || s->seek(s->handle, static_cast<int32_t>(f.storedAt), SEEK_SET) != 0) {
            state.SkipWithError("open");
        }
        while (s != nullptr && total < kEntrySize &&
               (got = s->read(s->handle, chunk.data(),
                              static_cast<int32_t>(std::min(chunk.size(), kEntrySize - total)))) > 0) {
            total += static_cast<size_t>(got);
            if (checked) {
                crc = zipfs::crc32Of(crc, reinterpret_cast<const unsigned char *>(chunk.data()), static_cast<size_t>(got));
            }
        }
        if (total != kEntrySize || crc != expected) {
            state.SkipWithError("short");
        }
        cfileStubDelete(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntrySize));
}
BENCHMARK_CAPTURE(innerStored, plain, false)->Name("inner/stored")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(innerStored, checked, true)->Name("innercrc/stored")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(innerStored, again, false)->Name("inner/storedagain")->Unit(benchmark::kMillisecond);

void zipRandom(benchmark::State &state) {
    readAtRandom(state, fixture().big, "big.txt", fixture().offsets);
}
BENCHMARK(zipRandom)->Name("zipfs/random4k")->Unit(benchmark::kMicrosecond);

void zipMount(benchmark::State &state) {
    const Fixture &f = fixture();
    zipfsUnmountAll();
    for (auto _ : state) {
        if (zipfsMount(f.many.c_str(), cfileStubCreate, cfileStubDelete, "") != 0) {
            state.SkipWithError("mount");
        }
        zipfsUnmountAll();
    }
}
BENCHMARK(zipMount)->Name("zipfs/mount10000")->Unit(benchmark::kMicrosecond);

#ifdef ZEL_HAVE_PHYSFS
void physSequential(benchmark::State &state, bool first) {
    const Fixture &f = fixture();
    PHYSFS_mount(f.big.c_str(), "/", 1);
    std::vector<char> chunk(65536);
    for (auto _ : state) {
        if (first) {
            state.PauseTiming(); // as the zip pair's first read: the mount apart
            PHYSFS_unmount(f.big.c_str());
            PHYSFS_mount(f.big.c_str(), "/", 1);
            state.ResumeTiming();
        }
        PHYSFS_File *file = PHYSFS_openRead("big.txt");
        size_t total = 0;
        PHYSFS_sint64 got;
        while (file != nullptr && (got = PHYSFS_readBytes(file, chunk.data(), chunk.size())) > 0) {
            total += static_cast<size_t>(got);
        }
        if (total != kEntrySize) {
            state.SkipWithError("short");
        }
        PHYSFS_close(file);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntrySize));
    PHYSFS_unmount(f.big.c_str());
}
BENCHMARK_CAPTURE(physSequential, first, true)->Name("physfs/sequential")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(physSequential, reread, false)->Name("physfs/reread")->Unit(benchmark::kMillisecond);

void physRandom(benchmark::State &state) {
    const Fixture &f = fixture();
    PHYSFS_mount(f.big.c_str(), "/", 1);
    PHYSFS_File *file = PHYSFS_openRead("big.txt");
    std::vector<char> chunk(65536);
    while (PHYSFS_readBytes(file, chunk.data(), chunk.size()) > 0) {
    }
    size_t i = 0;
    for (auto _ : state) {
        PHYSFS_seek(file, f.offsets[i++ % f.offsets.size()]);
        if (PHYSFS_readBytes(file, chunk.data(), 4096) != 4096) {
            state.SkipWithError("short");
        }
    }
    PHYSFS_close(file);
    PHYSFS_unmount(f.big.c_str());
}
BENCHMARK(physRandom)->Name("physfs/random4k")->Unit(benchmark::kMicrosecond);

void physMount(benchmark::State &state) {
    const Fixture &f = fixture();
    for (auto _ : state) {
        if (PHYSFS_mount(f.many.c_str(), "/", 1) == 0) {
            state.SkipWithError("mount");
        }
        PHYSFS_unmount(f.many.c_str());
    }
}
BENCHMARK(physMount)->Name("physfs/mount10000")->Unit(benchmark::kMicrosecond);
#endif

// The index a read through leaves, against the entry's size.
void printIndex() {
    const Fixture &f = fixture();
    zipfs::MemorySource source(f.stream.data(), f.stream.size());
    zipfs::Entry entry{0, f.stream.size(), kEntrySize, ziptest::crcOf(f.content), zipfs::kDeflated, 0};
    zipfs::Reader reader(source, entry, 0);
    std::vector<char> chunk(65536);
    int cause = 0;
    for (uint64_t at = 0; at < kEntrySize; at += chunk.size()) {
        reader.read(at, chunk.data(), chunk.size(), cause);
    }
    std::printf("inflater: %s\n", zipfs::kDefaultInflate == zipfs::Inflate::Isal ? "ISA-L" : "zlib");
    std::printf("index after a read through: %zu bytes, %zu checkpoints, %.4f of the %zu-byte entry (at most 0.125)\n",
                reader.indexBytes(), reader.checkpoints(), static_cast<double>(reader.indexBytes()) / kEntrySize,
                kEntrySize);
}

} // namespace

int main(int argc, char **argv) {
#ifdef ZEL_HAVE_PHYSFS
    PHYSFS_init(argv[0]);
#endif
    printIndex();
    RatioReporter reporter("zipfs", {"floor", "checked", "isal", "physfs", "inner", "innercrc"});
    const int rc = runWithRatios(argc, argv, reporter);
#ifdef ZEL_HAVE_PHYSFS
    PHYSFS_deinit();
#endif
    return rc;
}
