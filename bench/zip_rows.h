// What the zip benchmarks share: the text they pack, and their rows that
// read one entry of an archive on disk through the standard pair.
#ifndef ZELIOSTUB_BENCH_ZIP_ROWS_H
#define ZELIOSTUB_BENCH_ZIP_ROWS_H

#include <zelIOStub/zipfs.h>

#include "../tests/support/zipwriter.h"

#include <benchmark/benchmark.h>

#ifdef ZEL_ZIPFS_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Words of 2 to 9 letters from a vocabulary of 3,000, in lines of 4 to 14,
// the same bytes every run.
inline std::string sample(size_t size) {
    std::mt19937 random(16);
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        for (unsigned k = 2 + random() % 8; k > 0; --k) {
            word.push_back(static_cast<char>('a' + random() % 26));
        }
        words.push_back(word);
    }
    std::string out;
    while (out.size() < size) {
        for (unsigned n = 4 + random() % 11; n > 0; --n) {
            out += words[random() % words.size()];
            out.push_back(n == 1 ? '\n' : ' ');
        }
    }
    out.resize(size);
    return out;
}

// The entry read in 64 KiB reads from its open to its close, size bytes;
// first: each time after a fresh mount (the mount left out of the time),
// so it is the entry's first read, which checks its CRC and keeps its
// checkpoints; otherwise the archive stays mounted.
inline void readEntry(benchmark::State &state, const std::string &archive, const char *name, size_t size, bool first) {
    zipfsUnmountAll();
    zipfsMount(archive.c_str(), cfileStubCreate, cfileStubDelete, "");
    std::vector<char> chunk(65536);
    for (auto _ : state) {
        if (first) {
            state.PauseTiming();
            zipfsUnmountAll();
            zipfsMount(archive.c_str(), cfileStubCreate, cfileStubDelete, "");
            state.ResumeTiming();
        }
        zelStub *s = zipfsStubCreate(name, 0);
        size_t total = 0;
        int32_t got;
        while (s != nullptr && (got = s->read(s->handle, chunk.data(), static_cast<int32_t>(chunk.size()))) > 0) {
            total += static_cast<size_t>(got);
        }
        if (total != size) {
            state.SkipWithError("short");
        }
        zipfsStubDelete(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    zipfsUnmountAll();
}

// A 4 KiB read at each offset in turn, the stub open and the entry read
// through once before.
inline void readAtRandom(benchmark::State &state, const std::string &archive, const char *name,
                         const std::vector<size_t> &offsets) {
    zipfsUnmountAll();
    zipfsMount(archive.c_str(), cfileStubCreate, cfileStubDelete, "");
    zelStub *s = zipfsStubCreate(name, 0);
    std::vector<char> chunk(65536);
    while (s != nullptr && s->read(s->handle, chunk.data(), static_cast<int32_t>(chunk.size())) > 0) {
    }
    size_t i = 0;
    for (auto _ : state) {
        const size_t at = offsets[i++ % offsets.size()];
        if (s == nullptr || s->seek(s->handle, static_cast<int32_t>(at), SEEK_SET) != 0 ||
            s->read(s->handle, chunk.data(), 4096) != 4096) {
            state.SkipWithError("short");
            break;
        }
    }
    zipfsStubDelete(s);
    zipfsUnmountAll();
}

#ifdef ZEL_ZIPFS_ISAL
// ISA-L's floor: a raw deflate stream in one call into one buffer, and its
// CRC-32, which must be content's.
inline void isalWhole(benchmark::State &state, const std::string &stream, const std::string &content) {
    std::string out(content.size(), '\0');
    const uint32_t expected = ziptest::crcOf(content);
    std::unique_ptr<inflate_state> s(new inflate_state());
    for (auto _ : state) {
        isal_inflate_init(s.get());
        s->next_in = reinterpret_cast<uint8_t *>(const_cast<char *>(stream.data()));
        s->avail_in = static_cast<uint32_t>(stream.size());
        s->next_out = reinterpret_cast<uint8_t *>(&out[0]);
        s->avail_out = static_cast<uint32_t>(out.size());
        if (isal_inflate_stateless(s.get()) != ISAL_DECOMP_OK ||
            crc32_gzip_refl(0, reinterpret_cast<const unsigned char *>(out.data()), out.size()) != expected) {
            state.SkipWithError("inflate");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
#endif

#endif
