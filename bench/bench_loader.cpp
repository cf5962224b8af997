// The loader against a loop on one thread and against a pool of threads
// written by hand over C streams, on the same files, side by side in one
// run (Linux; page cache warm: every file is read once before timing).
//
//   small: 2,000 files of 16 KiB, half in a deflated base archive, half in
//          a mods folder in front of it, through the search path; the
//          hand pool reads the same 2,000 extracted to a folder.
//   large: 64 files of 4 MiB the same way.
//   first: how soon the first result of a batch of 2,000 arrives, against
//          one file's load on its own.
//
// Each figure is the best of five runs. --quick: fewer files and runs, so
// the smoke test only proves the benchmark still runs.
#include <zelIOStub.h>
#include <zelIOStub/loader.h>
#include <zelIOStub/searchfs.h>

#include "../tests/support/zipwriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
bool quick = false;

std::string folder() {
    static std::string made = [] {
        char pattern[] = "/tmp/zel-bench-loader-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        return std::string(pattern);
    }();
    return made;
}

std::string bytesOf(int i, size_t size) {
    std::string out(size, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(i);
    for (size_t k = 0; k < size; ++k) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        out[k] = static_cast<char>('a' + (x % 16)); // text-like: deflate halves it
    }
    return out;
}

void putFile(const std::string &path, const std::string &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::abort();
    }
}

// A set of files: half in a deflated archive, half in a mods folder, and
// all of them extracted to a plain folder for the hand pool. Names are
// the search path's; paths the plain folder's.
struct Set {
    std::vector<std::string> names, paths;
};

Set makeSet(const std::string &label, int count, size_t size) {
    Set set;
    const std::string base = folder() + "/" + label;
    mkdir(base.c_str(), 0777);
    mkdir((base + "/mods").c_str(), 0777);
    mkdir((base + "/plain").c_str(), 0777);
    std::vector<ziptest::Item> items;
    for (int i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        const std::string bytes = bytesOf(i, size);
        if (i % 2 == 0) {
            ziptest::Item item;
            item.name = name;
            item.bytes = bytes;
            items.push_back(item);
        } else {
            putFile(base + "/mods/" + name, bytes);
        }
        putFile(base + "/plain/" + name, bytes);
        set.names.push_back(label + "/" + name);
        set.paths.push_back(base + "/plain/" + name);
    }
    putFile(base + "/base.zip", ziptest::build(items));
    if (searchfsMountArchive((base + "/base.zip").c_str(), cfileStubCreate, cfileStubDelete, label.c_str(), 0) <= 0 ||
        searchfsMountFolder((base + "/mods").c_str(), label.c_str(), 1) <= 0) {
        std::abort();
    }
    return set;
}

// One file whole through the search path, as the loader's workers read.
size_t loadOne(const std::string &name) {
    zelStub *s = searchfsStubCreate(name.c_str(), 0);
    if (s == nullptr || s->seek(s->handle, 0, SEEK_END) != 0) {
        std::abort();
    }
    const int32_t size = s->tell(s->handle);
    s->seek(s->handle, 0, SEEK_SET);
    char *bytes = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    int32_t got = 0;
    while (got < size) {
        const int32_t n = s->read(s->handle, bytes + got, size - got);
        if (n <= 0) {
            std::abort();
        }
        got += n;
    }
    searchfsStubDelete(s);
    std::free(bytes);
    return static_cast<size_t>(size);
}

// One plain file whole by C streams, as a host's own pool would.
size_t freadOne(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) {
        std::abort();
    }
    const long size = std::ftell(f);
    std::rewind(f);
    char *bytes = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (std::fread(bytes, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
        std::abort();
    }
    std::fclose(f);
    std::free(bytes);
    return static_cast<size_t>(size);
}

template <class Fn>
double best(Fn fn) {
    double out = 1e18;
    for (int run = 0; run < (quick ? 1 : 5); ++run) {
        const auto start = Clock::now();
        fn();
        out = std::min(out, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return out;
}

void loopOf(const std::vector<std::string> &names, size_t (*one)(const std::string &)) {
    for (const std::string &name : names) {
        one(name);
    }
}

// The hand-written pool: threads taking the next name from a shared
// counter until none is left.
void poolOf(const std::vector<std::string> &names, size_t (*one)(const std::string &), int threads) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < names.size();) {
                one(names[i]);
            }
        });
    }
    for (std::thread &t : pool) {
        t.join();
    }
}

void loaderOf(const std::vector<std::string> &names, int workers, int64_t boundBytes) {
    loaderLoader *loader = loaderCreate(workers, searchfsStubCreate, searchfsStubDelete);
    if (loader == nullptr || loaderSetBounds(loader, static_cast<int32_t>(names.size()), boundBytes) != 0) {
        std::abort();
    }
    for (const std::string &name : names) {
        if (loaderLoad(loader, name.c_str(), nullptr) != 0) {
            std::abort();
        }
    }
    loaderOutcome o;
    for (size_t taken = 0; taken < names.size(); ++taken) {
        if (loaderNext(loader, &o, -1) != 1 || o.cause != 0) {
            std::abort();
        }
        loaderFree(&o);
    }
    loaderDestroy(loader);
}

void row(const char *what, const Set &set, int64_t boundBytes) {
    const int workers = 8;
    const double one = best([&] { loopOf(set.names, loadOne); });
    const double eight = best([&] { loaderOf(set.names, workers, boundBytes); });
    const double handOne = best([&] { loopOf(set.paths, freadOne); });
    const double handEight = best([&] { poolOf(set.paths, freadOne, workers); });
    std::printf("%-30s %10.2f %10.2f %8.2fx %10.2f %10.2f %8.2fx %8.2f %8.2f\n", what, one, eight, one / eight,
                handOne, handEight, handOne / handEight, (one / eight) / (handOne / handEight), eight / handEight);
}

} // namespace

int main(int argc, char **argv) {
    quick = argc > 1 && std::string(argv[argc - 1]) == "--quick";
    const int small = quick ? 200 : 2000, large = quick ? 8 : 64;
    const Set smallSet = makeSet("small", small, 16 * 1024);
    const Set largeSet = makeSet("large", large, 4 * 1024 * 1024);
    // The page cache warm, and the archives' names read.
    loopOf(smallSet.names, loadOne);
    loopOf(largeSet.names, loadOne);
    loopOf(smallSet.paths, freadOne);
    loopOf(largeSet.paths, freadOne);

    std::printf("ms a batch, best of %d (%u hardware threads):\n", quick ? 1 : 5, std::thread::hardware_concurrency());
    std::printf("%-30s %10s %10s %9s %10s %10s %9s %8s %8s\n", "", "1 thread", "loader 8", "ratio", "fread 1",
                "pool 8", "ratio", "of pool", "8 vs 8");
    row("2,000 x 16 KiB (search path)", smallSet, LOADER_DEFAULT_BYTES);
    row("64 x 4 MiB (search path)", largeSet, 1024LL * 1024 * 1024);

    // The first result of a batch against one file's load: a batch of one
    // through the loader (a worker woken, the file read, the taker woken),
    // and the same load on the calling thread.
    auto firstOf = [&](size_t count) {
        double out = 1e18;
        for (int run = 0; run < (quick ? 1 : 5); ++run) {
            loaderLoader *loader = loaderCreate(8, searchfsStubCreate, searchfsStubDelete);
            if (loader == nullptr || loaderSetBounds(loader, small, LOADER_DEFAULT_BYTES) != 0) {
                std::abort();
            }
            // A thread already waiting takes the first result as it arrives.
            std::atomic<bool> waiting{false};
            Clock::time_point arrived;
            loaderOutcome o;
            std::thread taker([&] {
                waiting = true;
                if (loaderNext(loader, &o, -1) != 1) {
                    std::abort();
                }
                arrived = Clock::now();
            });
            while (!waiting) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto start = Clock::now();
            for (size_t i = 0; i < count; ++i) {
                loaderLoad(loader, smallSet.names[i].c_str(), nullptr);
            }
            taker.join();
            out = std::min(out, std::chrono::duration<double, std::micro>(arrived - start).count());
            loaderFree(&o);
            loaderDestroy(loader);
        }
        return out;
    };
    const double first = firstOf(smallSet.names.size()), single = firstOf(1);
    const double alone = best([&] { loadOne(smallSet.names[1]); }) * 1000.0;
    std::printf("first result of %d queued: %.1f us; of 1 queued: %.1f us (%.2fx); one file's load on the "
                "calling thread: %.1f us (%.2fx)\n",
                small, first, single, first / single, alone, first / alone);
    searchfsUnmountAll();
    std::string cleanup = "rm -rf '" + folder() + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
