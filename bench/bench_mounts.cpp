// The search path at a mod manager's scale, against PhysicsFS on the same
// archives in one run: 10, 100, 1,000 and 4,000 small archives on disk,
// each with twelve files under data/ (eight of its own under
// data/textures/mod<i>/, its sounds, and data/textures/shared.png, which
// every archive has), mounted one after another, each behind the last.
// Rows, each side, nanoseconds a call (the fastest of five rounds):
//   stat/open missing: a name whose folder every archive has;
//   stat/open first, last: a name of the first archive mounted (the front)
//     and of the last (the back);
//   stat/open nofolder: a name whose folder no archive has.
// Then, at the largest count: mounting, a call's cost against its own at
// ten archives and against PhysicsFS's, what the search path holds per
// name beyond the archives themselves (the heap, mallinfo2), and eight
// threads' stat of present and missing names against one, beside C
// streams' own (stat(2) of real files). Last, names folding against not:
// an exact status through each kind of layer (the largest count of
// archives, the in-memory files, a folder of 10,000 names), a status spelt
// otherwise (it finds the file) and a miss. --quick (the smoke test's): 10
// and 100 archives, one round.
#include <zelIOStub.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/searchfs.h>
#include <zelIOStub/zipfs.h>

#include "../pairs/src/searchfs/mounts.h" // what the index holds
#include "../tests/support/zipwriter.h"

#ifdef ZEL_HAVE_PHYSFS
#include <physfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Set once at the start of main, before a thread or a timing starts, and only read afterwards.
bool quick = false;
// Must equal the number of add calls writeArchives makes for an archive: 8 textures, 2 sounds, 1
// ini and 1 shared file. Only the per-name heap figures depend on it, and they would go wrong
// silently if the two drifted apart.
constexpr int kFilesEach = 12;

using Clock = std::chrono::steady_clock;

// The folder is made on the first call and kept in a static, so each later call returns the same
// path. mkdtemp writes the chosen name over the X's in pattern, which is why pattern itself is
// returned.
std::string folder() {
    static std::string made = [] {
        char pattern[] = "/tmp/zel-bench-mounts-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        return std::string(pattern);
    }();
    return made;
}

std::string archiveName(int i) {
    return folder() + "/mod" + std::to_string(i) + ".zip";
}

// The static counter carries on from the last archive written, so a larger count later adds only
// the new ones. Archives are numbered from 0, so mounting the first 10 or 100 of the largest set
// gives the smaller cases without rewriting anything.
void writeArchives(int count) {
    static int written = 0;
    for (; written < count; ++written) {
        std::vector<ziptest::Item> items;
        // Methods are zip's own numbers: 0 stores the bytes, 8 deflates them. An archive has both
        // kinds, ten stored and two deflated.
        auto add = [&items](const std::string &name, uint16_t method) {
            ziptest::Item item;
            item.name = name;
            item.bytes = "bytes of " + name;
            item.method = method;
            items.push_back(item);
        };
        const std::string own = "data/textures/mod" + std::to_string(written) + "/";
        for (int t = 0; t < 8; ++t) {
            add(own + "t" + std::to_string(t) + ".png", 0);
        }
        add("data/sounds/s" + std::to_string(written) + ".ogg", 0);
        add("data/sounds/m" + std::to_string(written) + ".ogg", 0);
        add("data/mod" + std::to_string(written) + ".ini", 8);
        add("data/textures/shared.png", 8);
        const std::string bytes = ziptest::build(items);
        std::FILE *f = std::fopen(archiveName(written).c_str(), "wb");
        // Closing is checked as well as writing, because buffered bytes may reach the disk only at
        // fclose and a full disk would show there.
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
            std::abort();
        }
    }
}

struct Names {
    std::string missing, first, last, nofolder;
};

// The names fit archives 0 to count - 1 mounted in that order: with a count of 10, last lies in
// mod9. Asking for a count larger than what is mounted would make last a miss and abort the row.
Names namesFor(int count) {
    return {"data/textures/none.png", "data/textures/mod0/t3.png",
            "data/textures/mod" + std::to_string(count - 1) + "/t3.png", "nope/none/x.png"};
}

// Nanoseconds a call: the fastest of five rounds of enough calls to take
// a few milliseconds.
template <class Call>
double nsPerCall(Call call) {
    // The number of calls doubles until one batch takes more than 5 ms, so that reading the clock
    // weighs little. For a call of 1 us, 4,096 calls take about 4.1 ms and are too few, and 8,192
    // are kept. These trial batches also warm the caches and are not counted.
    int calls = 1;
    for (;;) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            call();
        }
        // The cap of 16,777,216 calls ends the doubling even for a call that takes almost no time,
        // and keeps calls well inside an int.
        if (Clock::now() - start > std::chrono::milliseconds(quick ? 1 : 5) || calls >= (1 << 24)) {
            break;
        }
        calls *= 2;
    }
    double best = 1e18;
    for (int round = 0; round < (quick ? 1 : 5); ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            call();
        }
        // The fastest round is kept since interruptions by the system can only add time.
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls);
    }
    return best;
}

// row name -> archive count -> nanoseconds
std::map<std::string, std::map<int, double>> table;

// Each helper returns a call for nsPerCall that also checks the outcome, so a row cannot quietly
// time a hit as a miss. The name is captured by reference, so n must outlive the timing, as it
// does here.
void searchRows(int count, const Names &n) {
    auto stat = [](const std::string &name, bool present) {
        return [&name, present] {
            if ((searchfsStat(name.c_str(), nullptr, nullptr, nullptr) == 0) != present) {
                std::abort();
            }
        };
    };
    auto open = [](const std::string &name, bool present) {
        return [&name, present] {
            zelStub *s = searchfsStubCreate(name.c_str(), 0);
            if ((s != nullptr) != present) {
                std::abort();
            }
            // On the missing rows this runs with a null stub, so the delete call is part of the
            // time in each open row.
            searchfsStubDelete(s);
        };
    };
    // The part of a key after the slash is what main uses to find the PhysicsFS row to compare
    // with, so these endings must match those in physRows letter for letter.
    table["searchfs/stat missing"][count] = nsPerCall(stat(n.missing, false));
    table["searchfs/stat first"][count] = nsPerCall(stat(n.first, true));
    table["searchfs/stat last"][count] = nsPerCall(stat(n.last, true));
    table["searchfs/stat nofolder"][count] = nsPerCall(stat(n.nofolder, false));
    table["searchfs/open missing"][count] = nsPerCall(open(n.missing, false));
    table["searchfs/open first"][count] = nsPerCall(open(n.first, true));
    table["searchfs/open last"][count] = nsPerCall(open(n.last, true));
    table["searchfs/open nofolder"][count] = nsPerCall(open(n.nofolder, false));
}

#ifdef ZEL_HAVE_PHYSFS
void physRows(int count, const Names &n) {
    auto stat = [](const std::string &name, bool present) {
        return [&name, present] {
            PHYSFS_Stat info;
            // PHYSFS_stat returns nonzero on success, the reverse of searchfsStat's zero, hence
            // the opposite test.
            if ((PHYSFS_stat(name.c_str(), &info) != 0) != present) {
                std::abort();
            }
        };
    };
    auto open = [](const std::string &name, bool present) {
        return [&name, present] {
            PHYSFS_File *f = PHYSFS_openRead(name.c_str());
            if ((f != nullptr) != present) {
                std::abort();
            }
            if (f != nullptr) {
                PHYSFS_close(f);
            }
        };
    };
    table["physfs/stat missing"][count] = nsPerCall(stat(n.missing, false));
    table["physfs/stat first"][count] = nsPerCall(stat(n.first, true));
    table["physfs/stat last"][count] = nsPerCall(stat(n.last, true));
    table["physfs/stat nofolder"][count] = nsPerCall(stat(n.nofolder, false));
    table["physfs/open missing"][count] = nsPerCall(open(n.missing, false));
    table["physfs/open first"][count] = nsPerCall(open(n.first, true));
    table["physfs/open last"][count] = nsPerCall(open(n.last, true));
    table["physfs/open nofolder"][count] = nsPerCall(open(n.nofolder, false));
}
#endif

// Counts the bytes in allocated heap blocks. Callers use only the difference between two readings,
// never one reading alone.
size_t heapInUse() {
    return mallinfo2().uordblks;
}

// Starts from an empty search path whatever was mounted before, and leaves the clock out of that
// unmounting. Anything else a caller wants mounted must therefore be mounted after this call.
// Returns microseconds an archive.
double mountSearch(int count) {
    searchfsUnmountAll();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (searchfsMountArchive(archiveName(i).c_str(), zelCreateStub, zelDeleteStub, "", 0) <= 0) {
            std::abort();
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Wall time of calls spread over threads, each its own share.
double secondsFor(int threads, int calls, bool (*call)(int)) {
    std::vector<std::thread> running;
    std::atomic<int> ready{0};
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            // Thread t takes every threads-th call: with eight threads, thread 3 makes calls 3,
            // 11, 19 and so on. The lookups below choose present or missing by whether i is even,
            // so with eight threads the even threads ask only for present names and the odd ones
            // only for missing names.
            for (int i = t; i < calls; i += threads) {
                if (!call(i)) {
                    std::fprintf(stderr, "call %d failed: errno %d\n", i, errno);
                    std::abort();
                }
            }
        });
    }
    for (auto &t : running) {
        t.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both sides make the same total number of calls, so the result is the speed-up: 80 ms on one
// thread and 16 ms on eight give 5, and 8 would be perfect scaling. The best of each side is kept
// separately.
double scaling(bool (*call)(int)) {
    const int calls = quick ? 20000 : 400000;
    double one = 1e9, eight = 1e9;
    for (int round = 0; round < (quick ? 1 : 5); ++round) {
        one = std::min(one, secondsFor(1, calls, call));
        eight = std::min(eight, secondsFor(8, calls, call));
    }
    return one / eight;
}

// A global because the lookups are passed as plain function pointers and cannot capture it. It
// must be set before either lookup runs, since both divide by it.
int archives = 0;

bool searchLookup(int i) {
    // Multiplying by a prime scatters neighbouring calls over the archives: with 100 of them,
    // calls 1, 2 and 3 go to 19, 38 and 57. The product needs 64 bits, as call 399,999 gives about
    // 3.17 billion, more than an int holds.
    const int mod = static_cast<int>((static_cast<int64_t>(i) * 7919) % archives);
    const std::string name = i % 2 == 0 ? "data/textures/mod" + std::to_string(mod) + "/t1.png"
                                        : "data/textures/mod" + std::to_string(mod) + "/none.png";
    // True when the outcome is the expected one, so a correctly missing name counts as success.
    return (searchfsStat(name.c_str(), nullptr, nullptr, nullptr) == 0) == (i % 2 == 0);
}

bool cLookup(int i) {
    const int mod = static_cast<int>((static_cast<int64_t>(i) * 7919) % archives);
    // The missing name lies in the same folder as the real archives, so both cases walk the same
    // path down to the last component.
    const std::string name = i % 2 == 0 ? archiveName(mod) : archiveName(mod) + ".none";
    struct stat info;
    return (::stat(name.c_str(), &info) == 0) == (i % 2 == 0);
}

} // namespace

int main(int argc, char **argv) {
    quick = argc > 1 && std::string(argv[argc - 1]) == "--quick";
    // Each side holds every archive open.
    struct rlimit files;
    // A process may raise its soft limit up to the hard one without privileges.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<int> counts{10, 100};
    if (!quick) {
        counts.push_back(1000);
        counts.push_back(4000);
    }
    // The limit is read again because the result of raising it is not checked. The threshold is
    // 8,064.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 2 * 4000 + 64) {
        std::printf("(a limit of %lu open files: 4,000 archives on each side need more, so 1,000 is the most)\n",
                    static_cast<unsigned long>(files.rlim_cur));
        // Does nothing when 4,000 is not in the list, as with --quick. What follows takes the
        // largest count from the list, so the rest of the run shrinks with it.
        counts.erase(std::remove(counts.begin(), counts.end(), 4000), counts.end());
    }
    writeArchives(counts.back());
#ifdef ZEL_HAVE_PHYSFS
    PHYSFS_init(argv[0]);
#endif
    std::map<int, double> mountSearchUs, mountPhysUs;
    for (const int count : counts) {
        const Names n = namesFor(count);
        mountSearchUs[count] = mountSearch(count);
        searchRows(count, n);
        // The search path is emptied before PhysicsFS mounts the same files, so the two sides are
        // never mounted together.
        searchfsUnmountAll();
#ifdef ZEL_HAVE_PHYSFS
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            // The last argument appends to the end of the path, the same order as mountSearch, so
            // first and last mean the same archives on both sides.
            if (PHYSFS_mount(archiveName(i).c_str(), "/", 1) == 0) {
                std::abort();
            }
        }
        mountPhysUs[count] = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
        physRows(count, n);
        for (int i = 0; i < count; ++i) {
            PHYSFS_unmount(archiveName(i).c_str());
        }
#endif
    }
    const int most = counts.back();
    std::printf("%-24s", "ns a call, archives:");
    for (const int count : counts) {
        std::printf(" %10d", count);
    }
    std::printf(" %12s %14s\n", "most / 10", "/ physfs");
    for (const auto &[row, byCount] : table) {
        std::printf("%-24s", row.c_str());
        for (const int count : counts) {
            std::printf(" %10.1f", byCount.at(count));
        }
        // Near 1, the cost of a call does not depend on how many archives are mounted; near 400 at
        // 4,000 archives, it grows in step with them.
        std::printf(" %12.2f", byCount.at(most) / byCount.at(10));
        const std::string side = row.substr(0, row.find('/'));
        // For example, searchfs/stat missing is looked up as physfs/stat missing. A physfs row
        // finds itself, which is why the side is tested too. Without PhysicsFS nothing is found
        // and the column stays empty.
        const auto other = table.find("physfs" + row.substr(row.find('/')));
        if (side == "searchfs" && other != table.end()) {
            std::printf(" %14.4f", byCount.at(most) / other->second.at(most));
        }
        std::printf("\n");
    }
    std::printf("%-24s", "mount, us an archive:");
    for (const int count : counts) {
        std::printf(" %10.1f", mountSearchUs[count]);
    }
    std::printf("   (search path)\n");
#ifdef ZEL_HAVE_PHYSFS
    std::printf("%-24s", "");
    for (const int count : counts) {
        std::printf(" %10.1f", mountPhysUs[count]);
    }
    std::printf("   (PhysicsFS)\n");
    PHYSFS_deinit();
#endif

    // What mounting holds beyond the archives: the heap with the archives
    // opened alone, against the heap with them mounted.
    std::vector<zipfsArchive *> opened;
    const size_t before = heapInUse();
    for (int i = 0; i < most; ++i) {
        opened.push_back(zipfsOpen(archiveName(i).c_str(), zelCreateStub, zelDeleteStub));
        if (opened.back() == nullptr) {
            std::abort();
        }
    }
    const size_t alone = heapInUse() - before;
    for (zipfsArchive *archive : opened) {
        zipfsClose(archive);
    }
    // A fresh reading after the closes, so anything still allocated from the first measurement is
    // not counted as part of the mounting.
    const size_t start = heapInUse();
    mountSearch(most);
    const size_t mounted = heapInUse() - start;
    // Each archive's names: its files and the folders they imply (data,
    // data/textures, data/textures/mod<i>, data/sounds).
    const double names = static_cast<double>(most) * (kFilesEach + 4);
    const searchfs::View view;
    const size_t index = view.withIndex([](const searchfs::Index &i) { return i.bytes(); });
    // The subtraction is done in double because both sizes are unsigned: should mounting hold less
    // than opening alone, the result is negative and does not wrap round.
    std::printf("\nheap, %d archives: opened alone %.1f MiB, mounted %.1f MiB: %.1f bytes more a name "
                "(%d names an archive), %.0f an archive; of which the index %.1f a name\n",
                most, alone / 1048576.0, mounted / 1048576.0, (static_cast<double>(mounted) - alone) / names,
                kFilesEach + 4, (static_cast<double>(mounted) - alone) / most, static_cast<double>(index) / names);

    // Set before the print below, whose arguments run the lookups. The archives mounted for the
    // heap figures are still mounted then and are released only afterwards.
    archives = most;
    std::printf("8 threads against 1, status of present and missing names: search path (%d archives) %.2fx, "
                "C streams (stat of real files) %.2fx\n",
                most, scaling(searchLookup), scaling(cLookup));
    searchfsUnmountAll();

    // Folding: each row with the option off, then on, over the same layers.
    const std::string big = folder() + "/big";
    mkdir(big.c_str(), 0777);
    const int names10k = quick ? 1000 : 10000;
    for (int i = 0; i < names10k; ++i) {
        const std::string path = big + "/File" + std::to_string(i) + ".dat";
        // The files stay empty, since only their names matter to a status call.
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fclose(f) != 0) {
            std::abort();
        }
    }
    for (int i = 0; i < 100; ++i) {
        const std::string name = "Mem/File" + std::to_string(i) + ".dat";
        memfsPut(name.c_str(), "m", 1);
    }
    // The text in what is also read by the code: the part before the comma groups rows of one kind
    // of layer, and the word otherwise marks a name that only folding can find. New rows must keep
    // that form.
    struct Row {
        const char *what;
        std::string name;
        bool present;
    };
    const std::string last = "data/textures/mod" + std::to_string(most - 1) + "/t3.png";
    const std::vector<Row> rows = {
        {"archive, exact", last, true},
        {"archive, spelt otherwise", "DATA/Textures/MOD" + std::to_string(most - 1) + "/T3.PNG", true},
        {"archive, missing", "data/textures/none.png", false},
        {"memory, exact", "mem/Mem/File50.dat", true},
        {"memory, spelt otherwise", "mem/MEM/file50.DAT", true},
        {"memory, missing", "mem/Mem/none.dat", false},
        {"folder, exact", "big/File" + std::to_string(names10k / 2) + ".dat", true},
        {"folder, spelt otherwise", "big/file" + std::to_string(names10k / 2) + ".DAT", true},
        {"folder, missing", "big/none.dat", false},
    };
    std::map<std::string, double> off, on;
    for (const bool fold : {false, true}) {
        searchfsUnmountAll();
        // The option is changed while nothing is mounted, and the layers are then mounted again,
        // so each pass has them mounted under its own setting.
        if (searchfsSetFoldCase(fold ? 1 : 0) != 0) {
            std::abort();
        }
        mountSearch(most);
        // These come after mountSearch, which would otherwise unmount them. The names in them
        // begin with mem/ and big/, and the archives' with data/, so no layer hides another's
        // files.
        if (searchfsMountMemory("mem", 1) <= 0 || searchfsMountFolder(big.c_str(), "big", 1) <= 0) {
            std::abort();
        }
        for (const Row &row : rows) {
            const std::string &name = row.name;
            (fold ? on : off)[row.what] = nsPerCall([&name] { searchfsStat(name.c_str(), nullptr, nullptr, nullptr); });
            // The timed call ignores its result, so the outcome is checked once here, outside the
            // timing.
            const bool found = searchfsStat(name.c_str(), nullptr, nullptr, nullptr) == 0;
            const bool otherwise = std::string(row.what).find("otherwise") != std::string::npos;
            // A name spelt otherwise must be found with folding on and missed with it off. Its
            // folding-off figure is therefore the cost of a miss.
            if (found != (row.present && (fold || !otherwise))) {
                std::fprintf(stderr, "%s: %s, folding %d\n", row.what, found ? "found" : "not found", fold ? 1 : 0);
                std::abort();
            }
        }
    }
    std::printf("\nstatus, ns a call (%d archives, in front of them the in-memory files and a folder of %d names):\n",
                most, names10k);
    std::printf("%-28s %12s %12s %10s %12s\n", "", "folding off", "folding on", "on / off", "on / exact");
    for (const Row &row : rows) {
        const std::string what = row.what;
        // For folder, spelt otherwise this gives folder, exact, the row to divide by. An exact row
        // gives itself and prints 1.00.
        const std::string exact = what.substr(0, what.find(',')) + ", exact";
        std::printf("%-28s %12.1f %12.1f %10.2f %12.2f\n", row.what, off[what], on[what], on[what] / off[what],
                    on[what] / on[exact]);
    }
    searchfsUnmountAll();
    searchfsSetFoldCase(0);
    return 0;
}
