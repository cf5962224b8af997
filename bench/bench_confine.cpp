// Opening through the confined pair against the standard pair, in one run:
// an open and close of a file at the root and four folders down, by openat2
// and by the component walk.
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
        for (const std::string &file : {r + "/data.bin", deep + "/data.bin"}) {
            std::FILE *f = std::fopen(file.c_str(), "wb");
            std::fputs("data", f);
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
    return depth == 0 ? "data.bin" : "a/b/c/d/data.bin";
}

void standardOpen(benchmark::State &state) {
    const std::string path = root() + "/" + nameAt(state.range(0));
    for (auto _ : state) {
        zelStub *s = cfileStubCreate(path.c_str(), 0);
        benchmark::DoNotOptimize(s);
        cfileStubDelete(s);
    }
}

void confinedOpen(benchmark::State &state, int walk) {
    root();
    confineForceWalk(walk);
    const char *name = nameAt(state.range(0));
    for (auto _ : state) {
        zelStub *s = confineStubCreate(name, 0);
        if (s == nullptr) {
            state.SkipWithError("cannot open");
            break;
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
BENCHMARK(standardOpen)->Name("standard/openat2-open+close")->Arg(0)->Arg(4);
BENCHMARK(openat2Open)->Name("confine/openat2-open+close")->Arg(0)->Arg(4);
BENCHMARK(standardOpen)->Name("standard/walk-open+close")->Arg(0)->Arg(4);
BENCHMARK(walkOpen)->Name("confine/walk-open+close")->Arg(0)->Arg(4);

} // namespace

int main(int argc, char **argv) {
    RatioReporter reporter("confine", {"standard"});
    return runWithRatios(argc, argv, reporter);
}
