// The in-memory pair against the C library's stream on memory (glibc's
// fmemopen) and, where it is installed, SDL2's read-only memory stream: per
// read of each size over an 8 MiB file, and a whole small-file load (open,
// one 4 KiB read, close). Same process, same buffers, one run.
#include <benchmark/benchmark.h>
#include <zelIOStub/memfs.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#if ZEL_HAVE_SDL2
#include <SDL.h>
#endif

#include "ratio.h"

namespace {

// 8 << 20 is 8,388,608 bytes, a multiple of each size in chunkArgs, so the sequential reads end
// exactly at the end of the file and the next one gets nothing.
constexpr std::int32_t kFileSize = 8 << 20;
constexpr std::int32_t kSmallSize = 3000;

// Filled on the first call and kept for the rest of the run. Both sides take their contents from
// here, so neither gets different data.
std::vector<char> &bytes() {
    static std::vector<char> b(kFileSize, 'm');
    return b;
}

alignas(64) char sharedBuffer[1 << 16];

// The static initialiser runs once however many rows call this, so the two files are put a single
// time. A failed put stops the program, because the rows use the stubs they open without checking
// them.
void putFiles() {
    static const bool done = [] {
        return memfsPut("data.bin", bytes().data(), kFileSize) == 0 &&
               memfsPut("small.bin", bytes().data(), kSmallSize) == 0;
    }();
    if (!done) {
        std::abort();
    }
}

void memfsRead(benchmark::State &state) {
    putFiles();
    const auto chunk = static_cast<std::int32_t>(state.range(0));
    zelStub *s = memfsStubCreate("data.bin", 0);
    for (auto _ : state) {
        // A short read means the end was reached, so the position goes back to 0 for the next
        // iteration. With 65536-byte chunks 128 reads succeed and the 129th rewinds; that
        // iteration is still counted as a full chunk below.
        if (s->read(s->handle, sharedBuffer, chunk) != chunk) {
            s->seek(s->handle, 0, SEEK_SET);
        }
        benchmark::DoNotOptimize(sharedBuffer);
    }
    memfsStubDelete(s);
    state.SetBytesProcessed(state.iterations() * chunk);
}

void fmemopenRead(benchmark::State &state) {
    const auto chunk = static_cast<std::int32_t>(state.range(0));
    std::FILE *f = fmemopen(bytes().data(), bytes().size(), "rb");
    for (auto _ : state) {
        // Same rewind rule as memfsRead, so both sides spend the same share of iterations on
        // seeking.
        if (std::fread(sharedBuffer, 1, static_cast<std::size_t>(chunk), f) != static_cast<std::size_t>(chunk)) {
            std::fseek(f, 0, SEEK_SET);
        }
        benchmark::DoNotOptimize(sharedBuffer);
    }
    std::fclose(f);
    state.SetBytesProcessed(state.iterations() * chunk);
}

void memfsLoad(benchmark::State &state) {
    putFiles();
    for (auto _ : state) {
        zelStub *s = memfsStubCreate("small.bin", 0);
        // Asks for 4096 bytes of a 3000-byte file, so one call meets the end of the file, as in
        // the other load rows.
        benchmark::DoNotOptimize(s->read(s->handle, sharedBuffer, 4096));
        memfsStubDelete(s);
    }
}

void fmemopenLoad(benchmark::State &state) {
    for (auto _ : state) {
        std::FILE *f = fmemopen(bytes().data(), kSmallSize, "rb");
        benchmark::DoNotOptimize(std::fread(sharedBuffer, 1, 4096, f));
        std::fclose(f);
    }
}

#if ZEL_HAVE_SDL2
void sdlLoad(benchmark::State &state) {
    for (auto _ : state) {
        SDL_RWops *rw = SDL_RWFromConstMem(bytes().data(), kSmallSize);
        benchmark::DoNotOptimize(SDL_RWread(rw, sharedBuffer, 1, 4096));
        SDL_RWclose(rw);
    }
}
#endif

void chunkArgs(benchmark::internal::Benchmark *b) {
    for (const int chunk : {1, 16, 256, 4096, 65536}) {
        b->Arg(chunk);
    }
}

// The part before the slash matches a name given to RatioReporter in main, and the part after it
// is the same on each side of a comparison.
BENCHMARK(memfsRead)->Name("memfs/read")->Apply(chunkArgs);
BENCHMARK(fmemopenRead)->Name("fmemopen/read")->Apply(chunkArgs);
BENCHMARK(memfsLoad)->Name("memfs/load-3000B");
BENCHMARK(fmemopenLoad)->Name("fmemopen/load-3000B");
#if ZEL_HAVE_SDL2
BENCHMARK(sdlLoad)->Name("sdl2/load-3000B");
#endif

} // namespace

int main(int argc, char **argv) {
    RatioReporter reporter("memfs", {"fmemopen", "sdl2"});
    return runWithRatios(argc, argv, reporter);
}
