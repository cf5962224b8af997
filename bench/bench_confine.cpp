// Opening through the confined pair against the standard pair, in one run:
// an open and close of a file at the root and four folders down, and an
// open, a 4 KiB read and a close two folders down, by openat2 and by the
// component walk.
#include <benchmark/benchmark.h>
#include <zelIOStub.h>
#include <zelIOStub/confine.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ratio.h"

namespace {

const std::string &root() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/zelconfine-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        const std::string r = made;
        std::string deep = r;
        for (const char *folder : {"a", "b", "c", "d"}) {
            deep += std::string("/") + folder;
            mkdir(deep.c_str(), 0777);
        }
        const std::string block(8192, 'd');
        for (const std::string &file : {r + "/data.bin", r + "/a/b/data.bin", deep + "/data.bin"}) {
            std::FILE *f = std::fopen(file.c_str(), "wb");
            std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        if (confineSetRoot(r.c_str()) != 0) {
            std::abort();
        }
        return r;
    }();
    return dir;
}

const char *nameAt(std::int64_t depth) {
    return depth == 0 ? "data.bin" : depth == 2 ? "a/b/data.bin" : "a/b/c/d/data.bin";
}

char block[4096];

// range(1): bytes read between the open and the close.
void standardOpen(benchmark::State &state) {
    const std::string path = root() + "/" + nameAt(state.range(0));
    const auto length = static_cast<std::int32_t>(state.range(1));
    for (auto _ : state) {
        zelStub *s = cfileStubCreate(path.c_str(), 0);
        if (length != 0) {
            benchmark::DoNotOptimize(s->read(s->handle, block, length));
        }
        benchmark::DoNotOptimize(s);
        cfileStubDelete(s);
    }
}

void confinedOpen(benchmark::State &state, int walk) {
    root();
    confineForceWalk(walk);
    const char *name = nameAt(state.range(0));
    const auto length = static_cast<std::int32_t>(state.range(1));
    for (auto _ : state) {
        zelStub *s = confineStubCreate(name, 0);
        if (s == nullptr) {
            state.SkipWithError("cannot open");
            break;
        }
        if (length != 0) {
            benchmark::DoNotOptimize(s->read(s->handle, block, length));
        }
        confineStubDelete(s);
    }
    confineForceWalk(0);
}

void openat2Open(benchmark::State &state) {
    confinedOpen(state, 0);
}

void walkOpen(benchmark::State &state) {
    confinedOpen(state, 1);
}

// The standard pair twice, so each way of the confined pair has its pair.
BENCHMARK(standardOpen)->Name("standard/openat2-open+close")->Args({0, 0})->Args({4, 0});
BENCHMARK(openat2Open)->Name("confine/openat2-open+close")->Args({0, 0})->Args({4, 0});
BENCHMARK(standardOpen)->Name("standard/walk-open+close")->Args({0, 0})->Args({4, 0});
BENCHMARK(walkOpen)->Name("confine/walk-open+close")->Args({0, 0})->Args({4, 0});
BENCHMARK(standardOpen)->Name("standard/openat2-open+read+close")->Args({2, 4096});
BENCHMARK(openat2Open)->Name("confine/openat2-open+read+close")->Args({2, 4096});
BENCHMARK(standardOpen)->Name("standard/walk-open+read+close")->Args({2, 4096});
BENCHMARK(walkOpen)->Name("confine/walk-open+read+close")->Args({2, 4096});

} // namespace

int main(int argc, char **argv) {
    RatioReporter reporter("confine", {"standard"});
    return runWithRatios(argc, argv, reporter);
}
