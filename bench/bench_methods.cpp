// The zip pair's other methods against their libraries' own one-call
// decoding and against its deflated entries. The 16 MiB text of
// bench_zipfs, in one archive on disk read through the standard pair, as
// four entries: deflated (zlib level 6), zstd at level 3 in one frame, zstd
// at level 3 in frames of 1 MiB, and LZMA (preset 1).
//   zstd/sequential, zstd/frames, deflated/sequential, lzma/sequential:
//       the entry read in 64 KiB reads after a fresh mount (its first read,
//       which checks its CRC and keeps its checkpoints; the mount is left
//       out of the time);
//   floor/sequential, floor/frames: libzstd's one call (ZSTD_decompress)
//       of the one-frame and the framed stream into one buffer, with the
//       CRC-32 the pair checks entries with (ISA-L's where built, else
//       zlib's), the floor no reader of the entry goes below;
//   isal/sequential: ISA-L's inflate of the deflated stream in one call
//       with its CRC-32, where built;
//   zstd/random4k, deflated/random4k, lzma/random4k, zstd/oneframe4k: a
//       4 KiB read at a random offset, the entry read through once before
//       (zstd/random4k in the entry of 1 MiB frames, zstd/oneframe4k in
//       the entry of one).
// Rows of a method this build does not read are left out.
#include <zelIOStub/zipfs.h>

#include "../pairs/src/zipfs/parts.h"
#include "../tests/support/zipwriter.h"
#include "ratio.h"
#include "zip_rows.h"

#include <benchmark/benchmark.h>

#ifdef ZEL_ZIPFS_LZMA
#include <lzma.h>
#endif
#ifdef ZEL_ZIPFS_ZSTD
#include <zstd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kEntrySize = 16u << 20;
constexpr size_t kFrame = 1u << 20;

std::string zstdOf(const std::string &bytes, size_t piece) {
    std::string out;
#ifdef ZEL_ZIPFS_ZSTD
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t length = std::min(piece, bytes.size() - at);
        std::string packed(ZSTD_compressBound(length), '\0');
        const size_t n = ZSTD_compress(&packed[0], packed.size(), bytes.data() + at, length, 3);
        if (ZSTD_isError(n) != 0) {
            std::abort();
        }
        out.append(packed, 0, n);
    }
#else
    (void)bytes;
    (void)piece;
#endif
    return out;
}

std::string lzmaOf(const std::string &bytes) {
    std::string out;
#ifdef ZEL_ZIPFS_LZMA
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t props[5];
    lzma_properties_encode(&filters[0], props);
    // Zip's header: the writer's version and the properties' length.
    out = std::string{9, 20, 5, 0} + std::string(reinterpret_cast<char *>(props), 5);
    const size_t head = out.size();
    out.resize(head + bytes.size() + bytes.size() / 2 + 4096);
    size_t n = head;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                               reinterpret_cast<uint8_t *>(&out[0]), &n, out.size()) != LZMA_OK) {
        std::abort();
    }
    out.resize(n);
#else
    (void)bytes;
#endif
    return out;
}

struct Fixture {
    std::string folder;
    std::string archive;
    std::string content;
    std::string deflated, zstdOne, zstdFrames;
    std::vector<size_t> offsets;

    Fixture() {
        char pattern[] = "/tmp/zel-bench-methods-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        folder = pattern;
        content = sample(kEntrySize);
        deflated = ziptest::deflateRaw(content);
        zstdOne = zstdOf(content, kEntrySize);
        zstdFrames = zstdOf(content, kFrame);
        std::vector<ziptest::Item> items(1);
        items[0].name = "deflated.txt";
        items[0].bytes = content;
        if (zipfsReadsMethod(ZIPFS_ZSTD) != 0) {
            for (const auto &[name, packed] : {std::make_pair("zstd.txt", &zstdOne), std::make_pair("frames.txt", &zstdFrames)}) {
                ziptest::Item item;
                item.name = name;
                item.bytes = content;
                item.method = zipfs::kZstd;
                item.packed = *packed;
                items.push_back(item);
            }
        }
        if (zipfsReadsMethod(ZIPFS_LZMA) != 0) {
            ziptest::Item item;
            item.name = "lzma.txt";
            item.bytes = content;
            item.method = zipfs::kLzma;
            item.packed = lzmaOf(content);
            items.push_back(item);
        }
        archive = folder + "/methods.zip";
        const std::string bytes = ziptest::build(items);
        FILE *f = std::fopen(archive.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::abort();
        }
        std::mt19937 random(4);
        for (int i = 0; i < 4096; ++i) {
            offsets.push_back(random() % (kEntrySize - 4096));
        }
    }
    ~Fixture() {
        std::remove(archive.c_str());
        std::remove(folder.c_str());
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void firstRead(benchmark::State &state, const char *name) {
    readEntry(state, fixture().archive, name, kEntrySize, true);
}

void randomRead(benchmark::State &state, const char *name) {
    readAtRandom(state, fixture().archive, name, fixture().offsets);
}

void deflatedFirst(benchmark::State &state) {
    firstRead(state, "deflated.txt");
}
BENCHMARK(deflatedFirst)->Name("deflated/sequential")->Unit(benchmark::kMillisecond);
void deflatedRandom(benchmark::State &state) {
    randomRead(state, "deflated.txt");
}
BENCHMARK(deflatedRandom)->Name("deflated/random4k")->Unit(benchmark::kMicrosecond);

#ifdef ZEL_ZIPFS_ISAL
void isalSequential(benchmark::State &state) {
    isalWhole(state, fixture().deflated, fixture().content);
}
BENCHMARK(isalSequential)->Name("isal/sequential")->Unit(benchmark::kMillisecond);
#endif

#ifdef ZEL_ZIPFS_ZSTD
// libzstd's one call into one buffer, and the CRC-32 the pair checks with.
void zstdFloor(benchmark::State &state, bool frames) {
    const Fixture &f = fixture();
    const std::string &stream = frames ? f.zstdFrames : f.zstdOne;
    std::string out(kEntrySize, '\0');
    const uint32_t expected = ziptest::crcOf(f.content);
    for (auto _ : state) {
        const size_t n = ZSTD_decompress(&out[0], out.size(), stream.data(), stream.size());
        if (n != kEntrySize ||
            zipfs::crc32Of(0, reinterpret_cast<const unsigned char *>(out.data()), out.size()) != expected) {
            state.SkipWithError("decompress");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntrySize));
}
BENCHMARK_CAPTURE(zstdFloor, one, false)->Name("floor/sequential")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zstdFloor, frames, true)->Name("floor/frames")->Unit(benchmark::kMillisecond);

void zstdFirst(benchmark::State &state, const char *name) {
    firstRead(state, name);
}
BENCHMARK_CAPTURE(zstdFirst, one, "zstd.txt")->Name("zstd/sequential")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zstdFirst, frames, "frames.txt")->Name("zstd/frames")->Unit(benchmark::kMillisecond);
void zstdRandom(benchmark::State &state, const char *name) {
    randomRead(state, name);
}
BENCHMARK_CAPTURE(zstdRandom, frames, "frames.txt")->Name("zstd/random4k")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(zstdRandom, one, "zstd.txt")->Name("zstd/oneframe4k")->Unit(benchmark::kMicrosecond);
#endif

#ifdef ZEL_ZIPFS_LZMA
void lzmaFirst(benchmark::State &state) {
    firstRead(state, "lzma.txt");
}
BENCHMARK(lzmaFirst)->Name("lzma/sequential")->Unit(benchmark::kMillisecond);
void lzmaRandom(benchmark::State &state) {
    randomRead(state, "lzma.txt");
}
BENCHMARK(lzmaRandom)->Name("lzma/random4k")->Unit(benchmark::kMicrosecond);
#endif

} // namespace

int main(int argc, char **argv) {
    std::printf("inflater: %s; reads zstd: %s, LZMA: %s\n",
                zipfs::kDefaultInflate == zipfs::Inflate::Isal ? "ISA-L" : "zlib",
                zipfsReadsMethod(ZIPFS_ZSTD) != 0 ? "yes" : "no", zipfsReadsMethod(ZIPFS_LZMA) != 0 ? "yes" : "no");
    RatioReporter reporter("zstd", {"floor", "deflated", "isal"});
    return runWithRatios(argc, argv, reporter);
}
