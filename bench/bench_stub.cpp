// The cost of the layer: each case runs once through a standard stub and
// once straight on a C stream, in the same process, and the stub/raw ratio
// of the medians is printed at the end.
#include <benchmark/benchmark.h>
#include <zelIOStub.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ratio.h"

namespace {

constexpr std::int32_t kFileSize = 8 << 20;

const std::string &scratch() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/zelbench-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        return std::string(made);
    }();
    return dir;
}

// A file of kFileSize bytes, read once so it sits in the page cache.
const std::string &dataFile() {
    static const std::string path = [] {
        const std::string p = scratch() + "/data.bin";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::vector<char> block(1 << 16, 'z');
        for (std::int32_t done = 0; done < kFileSize; done += static_cast<std::int32_t>(block.size())) {
            std::fwrite(block.data(), 1, block.size(), f);
        }
        std::fclose(f);
        f = std::fopen(p.c_str(), "rb");
        while (std::fread(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

// One buffer for both ways in, so alignment cannot favour either.
alignas(64) char sharedBuffer[1 << 16];

// The two ways in, with one shape so both run the same harness.
struct ViaStub {
    zelStub *s;
    ViaStub(const std::string &path, std::int32_t code) : s(zelCreateStub(path.c_str(), code)) {}
    ~ViaStub() { zelDeleteStub(s); }
    bool ok() const { return s != nullptr; }
    std::int32_t read(void *buf, std::int32_t n) { return s->read(s->handle, buf, n); }
    std::int32_t write(const void *buf, std::int32_t n) { return s->write(s->handle, buf, n); }
    std::int32_t seek(std::int32_t off, std::int32_t origin) { return s->seek(s->handle, off, origin); }
    std::int32_t tell() { return s->tell(s->handle); }
};

struct ViaStream {
    std::FILE *f;
    ViaStream(const std::string &path, std::int32_t code) : f(std::fopen(path.c_str(), code == 0 ? "rb" : "wb")) {}
    ~ViaStream() {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    bool ok() const { return f != nullptr; }
    std::int32_t read(void *buf, std::int32_t n) {
        return static_cast<std::int32_t>(std::fread(buf, 1, static_cast<std::size_t>(n), f));
    }
    std::int32_t write(const void *buf, std::int32_t n) {
        return static_cast<std::int32_t>(std::fwrite(buf, 1, static_cast<std::size_t>(n), f));
    }
    std::int32_t seek(std::int32_t off, std::int32_t origin) { return std::fseek(f, off, origin); }
    std::int32_t tell() { return static_cast<std::int32_t>(std::ftell(f)); }
};

template <class Access> void readChunks(benchmark::State &state) {
    const auto chunk = static_cast<std::int32_t>(state.range(0));
    Access file(dataFile(), 0);
    if (!file.ok()) {
        state.SkipWithError("cannot open");
        return;
    }
    for (auto _ : state) {
        if (file.read(sharedBuffer, chunk) != chunk) {
            file.seek(0, SEEK_SET);
        }
        benchmark::DoNotOptimize(sharedBuffer);
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}

template <class Access> void writeChunks(benchmark::State &state) {
    const auto chunk = static_cast<std::int32_t>(state.range(0));
    Access file(scratch() + "/written.bin", 1);
    if (!file.ok()) {
        state.SkipWithError("cannot open");
        return;
    }
    std::int64_t written = 0;
    for (auto _ : state) {
        written += file.write(sharedBuffer, chunk);
        if (written >= kFileSize) { // keep the file, and the page cache, bounded
            file.seek(0, SEEK_SET);
            written = 0;
        }
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}

template <class Access> void seekTell(benchmark::State &state) {
    Access file(dataFile(), 0);
    if (!file.ok()) {
        state.SkipWithError("cannot open");
        return;
    }
    std::int32_t position = 0;
    for (auto _ : state) {
        position = (position + 4099) & (kFileSize - 1);
        file.seek(position, SEEK_SET);
        benchmark::DoNotOptimize(file.tell());
    }
}

void createDeleteStub(benchmark::State &state) {
    const std::string &path = dataFile();
    for (auto _ : state) {
        zelStub *s = zelCreateStub(path.c_str(), 0);
        benchmark::DoNotOptimize(s);
        zelDeleteStub(s);
    }
}

void openCloseStream(benchmark::State &state) {
    const std::string &path = dataFile();
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(f);
        std::fclose(f);
    }
}

// The floor of the stub's create: the same open and close plus the one fstat
// that tells a directory apart (glibc opens one for reading without complaint).
void openFstatCloseStream(benchmark::State &state) {
    const std::string &path = dataFile();
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        struct stat info {};
        benchmark::DoNotOptimize(fstat(fileno(f), &info));
        std::fclose(f);
    }
}

// A 3000-byte file, as a host loading a small asset would read it.
const std::string &smallFile() {
    static const std::string path = [] {
        const std::string p = scratch() + "/small.bin";
        std::FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(sharedBuffer, 1, 3000, f);
        std::fclose(f);
        return p;
    }();
    return path;
}

// Open, one 4 KiB read, close.
template <class Access> void loadSmallFile(benchmark::State &state) {
    for (auto _ : state) {
        Access file(smallFile(), 0);
        benchmark::DoNotOptimize(file.read(sharedBuffer, 4096));
    }
}

// Open for writing (truncating) and close, with nothing written.
template <class Access> void openWriteClose(benchmark::State &state) {
    const std::string path = scratch() + "/truncated.bin";
    for (auto _ : state) {
        Access file(path, 1);
        benchmark::DoNotOptimize(file.ok());
    }
}

void chunkArgs(benchmark::internal::Benchmark *b) {
    for (const int chunk : {1, 16, 256, 4096, 65536}) {
        b->Arg(chunk);
    }
}

BENCHMARK(readChunks<ViaStub>)->Name("stub/read")->Apply(chunkArgs);
BENCHMARK(readChunks<ViaStream>)->Name("raw/read")->Apply(chunkArgs);
BENCHMARK(writeChunks<ViaStub>)->Name("stub/write")->Apply(chunkArgs);
BENCHMARK(writeChunks<ViaStream>)->Name("raw/write")->Apply(chunkArgs);
BENCHMARK(seekTell<ViaStub>)->Name("stub/seek+tell");
BENCHMARK(seekTell<ViaStream>)->Name("raw/seek+tell");
BENCHMARK(createDeleteStub)->Name("stub/create+delete");
BENCHMARK(openCloseStream)->Name("raw/create+delete");
BENCHMARK(createDeleteStub)->Name("stub/create+delete-vs-fstat");
BENCHMARK(openFstatCloseStream)->Name("raw/create+delete-vs-fstat");
BENCHMARK(loadSmallFile<ViaStub>)->Name("stub/load-3000B");
BENCHMARK(loadSmallFile<ViaStream>)->Name("raw/load-3000B");
BENCHMARK(openWriteClose<ViaStub>)->Name("stub/open-write+close");
BENCHMARK(openWriteClose<ViaStream>)->Name("raw/open-write+close");

} // namespace

int main(int argc, char **argv) {
    RatioReporter reporter("stub", {"raw"});
    return runWithRatios(argc, argv, reporter);
}
