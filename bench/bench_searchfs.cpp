// The search path against PhysicsFS on the same layout, in one run: a mods
// folder, then a stored patch archive, then a deflated base archive, 10,000
// names in all, and a levels/ folder of 1,000 names spread over the three
// (1,350 copies). Rows, each side:
//   open/base, open/patch, open/mods: open, a 4 KiB read, close;
//   stat/base, stat/mods, stat/missing: file info without opening;
//   list/levels: the merged listing (its callbacks are printed);
//   remount/base: the base archive unmounted and mounted again;
//   save: a save of 4 KiB (here a temporary file renamed over the save;
//         PhysicsFS writes in place; posix/save is the durable replace by
//         hand, system calls alone).
// Then, timed by hand, opening and reading 1,600 files on 8 threads against
// 1 (C streams on the mods files beside), and 7 threads opening base files,
// then mods files, while an 8th lists levels/ in a loop. --quick (the
// smoke test's) times those once, briefly.
#include <benchmark/benchmark.h>
#include <zelIOStub.h>
#include <zelIOStub/searchfs.h>

#include "../tests/support/zipwriter.h"
#include "ratio.h"

#ifdef ZEL_HAVE_PHYSFS
#include <physfs.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = 4096;

// Builds text that depends only on i, so copies of one level in two layers hold the same bytes.
// The loop stops at the first line that reaches or passes 4,096 bytes and the resize cuts the
// overshoot, so the length is exactly kFileSize, which the readers below check for.
std::string bytesFor(size_t i) {
    std::string out;
    while (out.size() < kFileSize) {
        out += "file " + std::to_string(i) + " line " + std::to_string(out.size()) + " of its text\n";
    }
    out.resize(kFileSize);
    return out;
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    // The fclose result counts too: buffered bytes may reach the disk only there, so a full disk
    // can show up after a good fwrite.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::abort();
    }
}

// The fixture for both sides, built once on disk. Base holds 600 + 5,400 files, patch 400 + 2,600
// and mods 350 + 650: 10,000 files. The three name lists keep only the data/ names, which no two
// layers share, so a name from one list can be found in that layer alone.
struct Layout {
    std::string folder, mods, saves, patch, base;
    std::vector<std::string> baseNames, patchNames, modsNames;

    Layout() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zel-bench-search-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        folder = pattern;
        mods = folder + "/mods";
        saves = folder + "/saves";
        patch = folder + "/patch.zip";
        base = folder + "/base.zip";
        mkdir(mods.c_str(), 0777);
        mkdir((mods + "/levels").c_str(), 0777);
        mkdir((mods + "/data").c_str(), 0777);
        mkdir(saves.c_str(), 0777);
        // levels/: base 0-599, patch 400-799, mods 650-999.
        std::vector<ziptest::Item> baseItems, patchItems;
        // The method is the zip format's own number: 8 is deflated, 0 is stored.
        auto item = [](const std::string &name, size_t i, uint16_t method) {
            ziptest::Item it;
            it.name = name;
            it.bytes = bytesFor(i);
            it.method = method;
            return it;
        };
        // Levels 400-599 end up in both base and patch, 650-799 in both patch and mods, and none
        // in all three. That makes 200 + 150 = 350 second copies, so 1,350 files carry 1,000
        // different names.
        for (size_t i = 0; i < 600; ++i) {
            baseItems.push_back(item("levels/level" + std::to_string(i), i, 8));
        }
        for (size_t i = 0; i < 5400; ++i) {
            baseNames.push_back("data/base" + std::to_string(i));
            baseItems.push_back(item(baseNames.back(), i, 8));
        }
        for (size_t i = 400; i < 800; ++i) {
            patchItems.push_back(item("levels/level" + std::to_string(i), i, 0));
        }
        for (size_t i = 0; i < 2600; ++i) {
            patchNames.push_back("data/patch" + std::to_string(i));
            patchItems.push_back(item(patchNames.back(), i, 0));
        }
        for (size_t i = 650; i < 1000; ++i) {
            writeFile(mods + "/levels/level" + std::to_string(i), bytesFor(i));
        }
        for (size_t i = 0; i < 650; ++i) {
            modsNames.push_back("data/mod" + std::to_string(i));
            writeFile(mods + "/" + modsNames.back(), bytesFor(i));
        }
        writeFile(base, ziptest::build(baseItems));
        writeFile(patch, ziptest::build(patchItems));
    }
    ~Layout() {
        // Left for the system's sweep of /tmp: 1,000 files and two archives.
    }
};

// Built on the first call and shared from then on. main calls it before the benchmarks start, so
// that the building of the files falls in no timing.
Layout &layout() {
    static Layout l;
    return l;
}

// The id of the base archive's current mount. mountSearch sets it and searchRemount replaces it on
// each pass; a value of 0 or below means the mount failed.
int32_t baseLayer = 0;

// Puts the search path into one known state. Each searchfs benchmark calls it before its timed
// loop, and the library may enter a benchmark function several times while it settles on an
// iteration count, so the old mounts go first or they would pile up.
void mountSearch() {
    Layout &l = layout();
    searchfsUnmountAll();
    // Order: mods, patch, base.
    baseLayer = searchfsMountArchive(l.base.c_str(), cfileStubCreate, cfileStubDelete, "", 1);
    const int32_t patch = searchfsMountArchive(l.patch.c_str(), cfileStubCreate, cfileStubDelete, "", 1);
    const int32_t mods = searchfsMountFolder(l.mods.c_str(), "", 1);
    const int32_t saves = searchfsMountFolder(l.saves.c_str(), "saves", 1);
    // Mounts give a positive id, while searchfsSetWriteLayer gives 0 for success. The saves folder
    // is mounted under "saves", which is why searchSave's paths start with saves/.
    if (baseLayer <= 0 || patch <= 0 || mods <= 0 || saves <= 0 || searchfsSetWriteLayer(saves) != 0) {
        std::abort();
    }
}

// Has the same signature as physRead and cRead, so that the thread tests can take any of them as a
// function pointer. False means that the open failed or that fewer than 4,096 bytes came back.
bool searchRead(const std::string &name) {
    zelStub *s = searchfsStubCreate(name.c_str(), 0);
    if (s == nullptr) {
        return false;
    }
    char buffer[kFileSize];
    const bool whole = s->read(s->handle, buffer, sizeof buffer) == static_cast<int32_t>(kFileSize);
    searchfsStubDelete(s);
    return whole;
}

// Steps through the names in a scattered order that repeats exactly from run to run. 7919 is prime
// and divides none of the list sizes, so every name comes up once before any repeats: with 5,400
// names, i = 0, 1, 2, 3 gives 0, 2519, 5038, 2157. The list must not be empty, as the remainder
// would divide by zero.
const std::string &pick(const std::vector<std::string> &names, size_t i) {
    return names[(i * 7919) % names.size()];
}

void searchOpen(benchmark::State &state, int which) {
    mountSearch();
    const Layout &l = layout();
    const std::vector<std::string> &names = which == 0 ? l.baseNames : which == 1 ? l.patchNames : l.modsNames;
    size_t i = 0;
    for (auto _ : state) {
        if (!searchRead(pick(names, i++))) {
            state.SkipWithError("read");
        }
    }
}
BENCHMARK_CAPTURE(searchOpen, base, 0)->Name("searchfs/open_base")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(searchOpen, patch, 1)->Name("searchfs/open_patch")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(searchOpen, mods, 2)->Name("searchfs/open_mods")->Unit(benchmark::kMicrosecond);

void searchStat(benchmark::State &state, int which) {
    mountSearch();
    const Layout &l = layout();
    size_t i = 0;
    for (auto _ : state) {
        int64_t size = 0;
        // One branch yields a temporary, so the whole expression is a new string and picked names
        // are copied. The copy is inside the timed loop, and physStat does the same, so both sides
        // pay for it.
        const std::string name = which == 0 ? pick(l.baseNames, i) : which == 1 ? pick(l.modsNames, i)
                                                                                : "data/missing" + std::to_string(i);
        ++i;
        const int rc = searchfsStat(name.c_str(), nullptr, &size, nullptr);
        // Flags an error when the outcome is not the expected one: a missing name (which == 2)
        // must give a nonzero rc, the others 0.
        if ((which == 2) != (rc != 0)) {
            state.SkipWithError("stat");
        }
    }
}
BENCHMARK_CAPTURE(searchStat, base, 0)->Name("searchfs/stat_base")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(searchStat, mods, 1)->Name("searchfs/stat_mods")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(searchStat, missing, 2)->Name("searchfs/stat_missing")->Unit(benchmark::kMicrosecond);

int ZEL_CALL countOne(void *context, const char *, int32_t, int64_t, int32_t) {
    ++*static_cast<int *>(context);
    return 0;
}

// The -1 keeps a failed listing apart from an empty one. It takes no arguments so that
// underListing can call it through a plain pointer.
int searchListOnce() {
    int count = 0;
    if (searchfsList("levels", countOne, &count) != 0) {
        return -1;
    }
    return count;
}

void searchList(benchmark::State &state) {
    mountSearch();
    for (auto _ : state) {
        // Exactly 1,000 shows that the layers were merged: reporting each copy would give 1,350.
        if (searchListOnce() != 1000) {
            state.SkipWithError("list");
        }
    }
}
BENCHMARK(searchList)->Name("searchfs/list_levels")->Unit(benchmark::kMicrosecond);

void searchRemount(benchmark::State &state) {
    mountSearch();
    const Layout &l = layout();
    for (auto _ : state) {
        if (searchfsUnmount(baseLayer) != 0) {
            state.SkipWithError("unmount");
        }
        // The final 0, unlike the 1 in mountSearch, puts the base back behind the other layers, so
        // the search order survives the remount. The new id has to be stored, since the next pass
        // unmounts by it.
        baseLayer = searchfsMountArchive(l.base.c_str(), cfileStubCreate, cfileStubDelete, "", 0);
        if (baseLayer <= 0) {
            state.SkipWithError("mount");
        }
    }
}
BENCHMARK(searchRemount)->Name("searchfs/remount_base")->Unit(benchmark::kMillisecond);

void searchSave(benchmark::State &state) {
    mountSearch();
    const std::string bytes = bytesFor(1);
    for (auto _ : state) {
        zelStub *s = searchfsStubCreate("saves/slot.tmp", 1);
        // The seek by 0 does not move the position. Its result is checked here because the delete
        // below gives no result that this code looks at, so a failure has to show before it.
        if (s == nullptr || s->write(s->handle, bytes.data(), static_cast<int32_t>(bytes.size())) !=
                                static_cast<int32_t>(bytes.size()) ||
            s->seek(s->handle, 0, SEEK_CUR) != 0) {
            state.SkipWithError("write");
        }
        searchfsStubDelete(s);
        if (searchfsRename("saves/slot.tmp", "saves/slot") != 0) {
            state.SkipWithError("rename");
        }
    }
}
BENCHMARK(searchSave)->Name("searchfs/save")->Unit(benchmark::kMicrosecond);

// The same durable replace by hand, the floor of the search path's save: the
// data synced before the rename, the folder after it.
void posixSave(benchmark::State &state) {
    const std::string &saves = layout().saves;
    const std::string tmp = saves + "/hand.tmp";
    const std::string slot = saves + "/hand";
    const std::string bytes = bytesFor(1);
    for (auto _ : state) {
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        // The || chain fixes the order: the rename is reached only once the write, the sync and
        // the close have succeeded, so the old save is never replaced by one whose data may not be
        // on disk.
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fdatasync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), slot.c_str()) != 0) {
            state.SkipWithError("save");
            break;
        }
        // A rename changes the folder and not the file, so the folder needs its own sync before
        // the new name is sure to outlast a crash.
        const int dir = open(saves.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) {
            state.SkipWithError("folder sync");
            break;
        }
    }
}
BENCHMARK(posixSave)->Name("posix/save")->Unit(benchmark::kMicrosecond);

#ifdef ZEL_HAVE_PHYSFS
// Sets the same order as mountSearch, but with the calls the other way round: a nonzero last
// argument appends, so the first mounted is searched first. The unmounts come first because
// PHYSFS_mount leaves an already mounted path where it is; on the first call they find nothing, so
// their results are ignored. PhysicsFS reports failure as 0, the reverse of searchfs.
void mountPhysfs() {
    const Layout &l = layout();
    PHYSFS_unmount(l.mods.c_str());
    PHYSFS_unmount(l.patch.c_str());
    PHYSFS_unmount(l.base.c_str());
    if (PHYSFS_mount(l.mods.c_str(), "/", 1) == 0 || PHYSFS_mount(l.patch.c_str(), "/", 1) == 0 ||
        PHYSFS_mount(l.base.c_str(), "/", 1) == 0 || PHYSFS_setWriteDir(l.saves.c_str()) == 0) {
        std::abort();
    }
}

bool physRead(const std::string &name) {
    PHYSFS_File *f = PHYSFS_openRead(name.c_str());
    if (f == nullptr) {
        return false;
    }
    char buffer[kFileSize];
    const bool whole = PHYSFS_readBytes(f, buffer, sizeof buffer) == static_cast<PHYSFS_sint64>(kFileSize);
    PHYSFS_close(f);
    return whole;
}

void physOpen(benchmark::State &state, int which) {
    mountPhysfs();
    const Layout &l = layout();
    const std::vector<std::string> &names = which == 0 ? l.baseNames : which == 1 ? l.patchNames : l.modsNames;
    size_t i = 0;
    for (auto _ : state) {
        if (!physRead(pick(names, i++))) {
            state.SkipWithError("read");
        }
    }
}
BENCHMARK_CAPTURE(physOpen, base, 0)->Name("physfs/open_base")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(physOpen, patch, 1)->Name("physfs/open_patch")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(physOpen, mods, 2)->Name("physfs/open_mods")->Unit(benchmark::kMicrosecond);

void physStat(benchmark::State &state, int which) {
    mountPhysfs();
    const Layout &l = layout();
    size_t i = 0;
    for (auto _ : state) {
        PHYSFS_Stat info;
        const std::string name = which == 0 ? pick(l.baseNames, i) : which == 1 ? pick(l.modsNames, i)
                                                                                : "data/missing" + std::to_string(i);
        ++i;
        const int found = PHYSFS_stat(name.c_str(), &info);
        // PHYSFS_stat returns nonzero when the file is found, so the test is on found == 0, where
        // searchStat tests rc != 0.
        if ((which == 2) != (found == 0)) {
            state.SkipWithError("stat");
        }
    }
}
BENCHMARK_CAPTURE(physStat, base, 0)->Name("physfs/stat_base")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(physStat, mods, 1)->Name("physfs/stat_mods")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(physStat, missing, 2)->Name("physfs/stat_missing")->Unit(benchmark::kMicrosecond);

PHYSFS_EnumerateCallbackResult physCount(void *data, const char *, const char *) {
    ++*static_cast<int *>(data);
    return PHYSFS_ENUM_OK;
}

int physListOnce() {
    int count = 0;
    if (PHYSFS_enumerate("levels", physCount, &count) == 0) {
        return -1;
    }
    return count;
}

void physList(benchmark::State &state) {
    mountPhysfs();
    for (auto _ : state) {
        // Not held to 1,000 as in searchList, since PhysicsFS may call back once for each mount
        // that holds a name.
        if (physListOnce() <= 0) {
            state.SkipWithError("list");
        }
    }
}
BENCHMARK(physList)->Name("physfs/list_levels")->Unit(benchmark::kMicrosecond);

void physRemount(benchmark::State &state) {
    mountPhysfs();
    const Layout &l = layout();
    for (auto _ : state) {
        PHYSFS_unmount(l.base.c_str());
        // Appending puts the base last again, the place it had before the unmount.
        if (PHYSFS_mount(l.base.c_str(), "/", 1) == 0) {
            state.SkipWithError("mount");
        }
    }
}
BENCHMARK(physRemount)->Name("physfs/remount_base")->Unit(benchmark::kMillisecond);

void physSave(benchmark::State &state) {
    mountPhysfs();
    const std::string bytes = bytesFor(1);
    for (auto _ : state) {
        // The name is relative to the write folder, so this is the same file on disk that
        // searchSave renames onto.
        PHYSFS_File *f = PHYSFS_openWrite("slot");
        if (f == nullptr || PHYSFS_writeBytes(f, bytes.data(), bytes.size()) != static_cast<PHYSFS_sint64>(bytes.size())) {
            state.SkipWithError("write");
        }
        PHYSFS_close(f);
    }
}
BENCHMARK(physSave)->Name("physfs/save")->Unit(benchmark::kMicrosecond);
#endif

// Wall time of 1,600 opens and reads spread over threads (each thread its
// own share of the names).
double secondsFor(int threads, bool (*read)(const std::string &), const std::vector<std::string> &names) {
    std::vector<std::thread> running;
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        running.emplace_back([&, t] {
            for (int i = t; i < 1600; i += threads) {
                if (!read(pick(names, static_cast<size_t>(i)))) {
                    ++failures;
                }
            }
        });
    }
    for (auto &t : running) {
        t.join();
    }
    // A failed read can end early and make the time look better than it is, so a single failure
    // stops the program.
    if (failures != 0) {
        std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Goes straight to the mods folder with no search path, so it works only for modsNames. It shows
// how far plain file reads scale with threads on this machine.
bool cRead(const std::string &name) {
    std::FILE *f = std::fopen((layout().mods + "/" + name).c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buffer[kFileSize];
    const bool whole = std::fread(buffer, 1, sizeof buffer, f) == kFileSize;
    std::fclose(f);
    return whole;
}

bool quick = false;

// Keeps the fastest round, the one least disturbed by other work on the machine. With quick set,
// the requested count gives way to a single round.
double best(int rounds, double (*once)()) {
    rounds = quick ? 1 : rounds;
    double fastest = 1e9;
    for (int i = 0; i < rounds; ++i) {
        fastest = std::min(fastest, once());
    }
    return fastest;
}

void scaling(const char *who, bool (*read)(const std::string &), const std::vector<std::string> &names,
             const char *which) {
    // best takes a plain function pointer, and only a lambda without captures converts to one, so
    // the reader and the names travel through statics. Two calls of scaling must therefore not
    // overlap; main makes them one after another.
    static bool (*reader)(const std::string &);
    static const std::vector<std::string> *set;
    reader = read;
    set = &names;
    const double one = best(5, [] { return secondsFor(1, reader, *set); });
    const double eight = best(5, [] { return secondsFor(8, reader, *set); });
    // Above 1 means that 8 threads were faster: 40 ms on one and 10 ms on eight prints 4.00x.
    std::printf("%-10s %-5s 8 threads against 1: %.2fx (1 thread %.1f ms, 8 threads %.1f ms)\n", who, which,
                one / eight, one * 1e3, eight * 1e3);
}

// Opens per second on 7 threads, with an 8th listing levels/ in a loop or
// not; and the listing's callbacks.
void underListing(const char *who, bool (*read)(const std::string &), int (*list)(),
                  const std::vector<std::string> &names, const char *which) {
    // Both passes keep 7 opening threads and differ only in the lister, so the gap between the two
    // printed rates is what the listing costs the opens.
    for (const bool listing : {false, true}) {
        std::atomic<bool> done{false};
        std::atomic<long> opens{0};
        std::vector<std::thread> running;
        for (int t = 0; t < 7; ++t) {
            running.emplace_back([&, t] {
                size_t i = static_cast<size_t>(t);
                while (!done) {
                    // Only successful reads are counted; a failed one lowers the rate and does not
                    // stop the run.
                    if (read(pick(names, i))) {
                        ++opens;
                    }
                    i += 7;
                }
            });
        }
        if (listing) {
            running.emplace_back([&] {
                while (!done) {
                    list();
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(quick ? 20 : 500));
        done = true;
        // The threads use done, opens and running's neighbours by reference, so they must end
        // before this pass's locals go away. Joining first also makes the count final before it is
        // printed.
        for (auto &t : running) {
            t.join();
        }
        // Scales the count to one second: 500 ms times 2, or 20 ms times 50 when quick. 30,000
        // opens in a full pass print as 60,000.
        std::printf("%-10s 7 threads opening %s files, %s: %ld opens/s\n", who, which,
                    listing ? "an 8th listing levels/ in a loop" : "nothing else", opens.load() * (quick ? 50 : 2));
    }
}

} // namespace

int main(int argc, char **argv) {
    // Recognised only as the last argument, and dropped from argc so that the benchmark library's
    // own argument handling does not meet it.
    if (argc > 1 && std::string(argv[argc - 1]) == "--quick") {
        quick = true;
        --argc;
    }
    layout();
#ifdef ZEL_HAVE_PHYSFS
    // Has to come before the benchmarks run, since the physfs ones mount archives as soon as they
    // start.
    PHYSFS_init(argv[0]);
#endif
    RatioReporter reporter("searchfs", {"physfs", "posix"});
    const int rc = runWithRatios(argc, argv, reporter);
    if (rc != 0) {
        return rc;
    }
    std::printf("\n");
    // The benchmarks leave the mounts as the last one to run had them, or absent if none of the
    // searchfs ones ran, so the hand-timed part sets them up afresh.
    mountSearch();
    scaling("searchfs", searchRead, layout().baseNames, "base");
    scaling("searchfs", searchRead, layout().modsNames, "mods");
    scaling("C streams", cRead, layout().modsNames, "mods");
    underListing("searchfs", searchRead, searchListOnce, layout().baseNames, "base");
    underListing("searchfs", searchRead, searchListOnce, layout().modsNames, "mods");
    std::printf("searchfs   listing levels/: %d callbacks for 1,000 names\n", searchListOnce());
#ifdef ZEL_HAVE_PHYSFS
    mountPhysfs();
    scaling("physfs", physRead, layout().baseNames, "base");
    scaling("physfs", physRead, layout().modsNames, "mods");
    underListing("physfs", physRead, physListOnce, layout().baseNames, "base");
    underListing("physfs", physRead, physListOnce, layout().modsNames, "mods");
    std::printf("physfs     listing levels/: %d callbacks for 1,000 names\n", physListOnce());
    PHYSFS_deinit();
#endif
    searchfsUnmountAll();
    return 0;
}
