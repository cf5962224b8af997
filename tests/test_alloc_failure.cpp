// Exhausted memory: the first, then the second, ... allocation made while
// cfileStubCreate runs fails, including those inside the C library's own
// open, until a create runs with no failure injected. The allocator of this
// test binary is replaced, so the library needs no test hooks of its own.
// (Valgrind replaces it again, so the valgrind preset leaves this test out.)
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/memfs.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/native.h"
#if defined(ZEL_TEST_ZIPFS)
#include "support/packs.h"
#include "support/zipwriter.h"

#include <vector>
#endif

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);
}

namespace {

// Single-threaded by construction: only this binary's main thread allocates
// while a window is open.
long failAt = 0;   // the allocation number to fail; 0 when not injecting
long counted = 0;  // allocations seen since the window opened
bool fired = false;
bool tracking = false;
constexpr int kSlots = 256;
void *live[kSlots];
int liveCount = 0;
bool overflow = false;

bool failNow() {
    if (failAt == 0) {
        return false;
    }
    if (++counted == failAt) {
        fired = true;
        return true;
    }
    return false;
}

void track(void *pointer) {
    if (!tracking || pointer == nullptr) {
        return;
    }
    if (liveCount == kSlots) {
        overflow = true;
        return;
    }
    live[liveCount++] = pointer;
}

void untrack(void *pointer) {
    for (int i = 0; i < liveCount; ++i) {
        if (live[i] == pointer) {
            live[i] = live[--liveCount];
            return;
        }
    }
}

} // namespace

extern "C" void *malloc(std::size_t size) {
    if (failNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_malloc(size);
    track(p);
    return p;
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
    if (failNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_calloc(count, size);
    track(p);
    return p;
}

extern "C" void *realloc(void *pointer, std::size_t size) {
    if (failNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = __libc_realloc(pointer, size);
    if (p != nullptr) {
        untrack(pointer);
        track(p);
    }
    return p;
}

extern "C" void free(void *pointer) {
    untrack(pointer);
    __libc_free(pointer);
}

// The kit's suite is in every test binary; this one names no pair for it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StubContract);

namespace zeltest {
namespace {

struct Outcome {
    bool created = false;
    bool works = false;
    bool injected = false;
    int cause = 0; // errno after a null result
    int leaked = 0;
    bool overflowed = false;
};

// One create with the n-th allocation failing (0: none), then a use and a
// delete of whatever came back; nothing in here may allocate on its own.
Outcome attempt(const std::string &path, std::int32_t code, long n) {
    Outcome out;
    liveCount = 0;
    overflow = false;
    tracking = true;
    counted = 0;
    fired = false;
    failAt = n;
    errno = 0;
    zelStub *s = cfileStubCreate(path.c_str(), code);
    out.cause = errno;
    failAt = 0;
    out.injected = fired;
    out.created = s != nullptr;
    if (s != nullptr) {
        char buf[8] = {};
        if (code == 0) {
            out.works = s->read(s->handle, buf, 8) == 7 && std::memcmp(buf, "payload", 7) == 0;
        } else if (code == 1 || code == 2) {
            out.works = s->write(s->handle, "abc", 3) == 3;
        } else {
            out.works = s->write(s->handle, "abc", 3) == 3 && s->seek(s->handle, -3, SEEK_CUR) == 0 &&
                        s->read(s->handle, buf, 3) == 3 && std::memcmp(buf, "abc", 3) == 0;
        }
        cfileStubDelete(s);
    }
    tracking = false;
    out.leaked = liveCount;
    out.overflowed = overflow;
    return out;
}

void seed(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("payload", f);
    std::fclose(f);
}

// For every code, on a file that exists and on one that does not: a create
// whose allocation fails reports exhausted memory, leaks nothing, and has
// neither emptied the existing file nor created the missing one.
TEST(ExhaustedMemory, EachAllocationInCreateFailsInTurnWithoutCrashLeakOrLostData) {
    ScratchDir dir;
    const std::string existing = dir.path("f");
    const std::string missing = dir.path("missing");
    for (const std::int32_t code : {0, 1, 2, 3, 4, 5}) {
        for (const std::string &path : {existing, missing}) {
            const bool opens = path == existing || (code != 0 && code != 3);
            SCOPED_TRACE("code " + std::to_string(code) + (path == existing ? ", existing" : ", missing"));
            long points = 0;
            for (long n = 1;; ++n) {
                seed(existing);
                const int filesBefore = openFileCount();
                const Outcome out = attempt(path, code, n);
                const int filesAfter = openFileCount();
                ASSERT_FALSE(out.overflowed);
                EXPECT_EQ(out.leaked, 0) << "allocation " << n << " failing leaks memory";
                EXPECT_EQ(filesAfter, filesBefore) << "allocation " << n << " failing leaks a descriptor";
                EXPECT_TRUE(!out.created || out.works) << "allocation " << n;
                if (!out.injected) {
                    EXPECT_EQ(out.created, opens) << "with no failure injected";
                    std::remove(missing.c_str());
                    points = n - 1;
                    break;
                }
                EXPECT_FALSE(out.created) << "allocation " << n << " failed, yet a stub came back";
                if (opens) {
                    EXPECT_EQ(out.cause, ENOMEM) << "allocation " << n;
                }
                EXPECT_EQ(fileSize(existing), 7) << "allocation " << n << " failing cost the file its contents";
                EXPECT_EQ(fileSize(missing), -1) << "allocation " << n << " failing created the file";
                ASSERT_LT(n, 1000);
            }
            // The C library's FILE, and the record where the file opens.
            EXPECT_GE(points, opens ? 2 : 1);
            std::printf("code %d, %s: %ld allocation points tried\n", static_cast<int>(code),
                        path == existing ? "existing" : "missing", points);
        }
    }
}

std::string memoryFile(const char *name) {
    char bytes[16] = {};
    const std::int32_t size = memfsGet(name, bytes, sizeof bytes);
    return size < 0 ? "(none)" : std::string(bytes, static_cast<std::size_t>(size));
}

// A rename of the in-memory pair that runs out of memory at any allocation
// has changed nothing: every file is under its old name, or the rename was
// whole. A file and a folder with all beneath it.
TEST(ExhaustedMemory, AnInMemoryRenameThatRunsOutLosesNoFile) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a file");
        long n = 1;
        for (;; ++n) {
            memfsClear();
            ASSERT_EQ(memfsPut(folder ? "dir/a" : "save.tmp", "new", 3), 0);
            ASSERT_EQ(memfsPut(folder ? "dir/deep/b" : "other", folder ? "b" : "old", folder ? 1 : 3), 0);
            counted = 0;
            fired = false;
            failAt = n;
            errno = 0;
            const int rc = folder ? memfsRename("dir", "moved") : memfsRename("save.tmp", "save"); // a new name
            const int cause = errno;
            failAt = 0;
            if (!fired) {
                EXPECT_EQ(rc, 0);
                break;
            }
            if (rc == 0) {
                // The allocation that failed was not one the rename needed.
                EXPECT_EQ(memoryFile(folder ? "moved/a" : "save"), "new") << "allocation " << n;
            } else {
                EXPECT_EQ(cause, ENOMEM) << "allocation " << n;
                EXPECT_EQ(memoryFile(folder ? "dir/a" : "save.tmp"), "new") << "allocation " << n << " lost the file";
                EXPECT_EQ(memoryFile(folder ? "dir/deep/b" : "other"), folder ? "b" : "old") << "allocation " << n;
                EXPECT_EQ(memoryFile(folder ? "moved/a" : "save"), "(none)") << "allocation " << n << " left a copy";
            }
            ASSERT_LT(n, 1000);
        }
        EXPECT_GT(n, 1) << "no allocation was tried";
    }
    memfsClear();
}

#if defined(ZEL_TEST_ZIPFS)
// A zip entry's first read with the n-th allocation it makes failing (the
// decoder's state, a library's own buffers, bzip2's block at its header):
// 0 where no allocation failed, else the read's cause, or -1 where it
// served bytes all the same.
int firstReadFailing(const zipfs::Entry &entry, const std::string &packed, const std::string &bytes, long n,
                     zipfs::Inflate kind) {
    zipfs::MemorySource source(packed.data(), packed.size());
    zipfs::Reader reader(source, entry, 0, nullptr, kind);
    std::string got(bytes.size(), '\0');
    int cause = 0;
    counted = 0;
    fired = false;
    failAt = n;
    const size_t read = reader.read(0, &got[0], got.size(), cause);
    failAt = 0;
    if (!fired) {
        return read == bytes.size() && got == bytes ? 0 : -2;
    }
    return read == 0 ? cause : (cause != 0 ? cause : -1);
}

// Every allocation a first read of each method makes fails in turn: the
// read gives ENOMEM, never EIO as if the stream were damaged, and the entry
// reads whole once memory is there.
TEST(ExhaustedMemory, EachAllocationOfAZipEntrysFirstReadFailsAsENOMEM) {
    const std::string bytes = ziptest::sample(200000, 31);
    struct Row {
        const char *what;
        uint16_t method;
        std::string packed;
        zipfs::Inflate kind = zipfs::kDefaultInflate; // deflate's
    };
    std::vector<Row> rows;
    const std::string deflatedBytes = ziptest::deflated(bytes, true);
    rows.push_back({"deflate, zlib", zipfs::kDeflated, deflatedBytes, zipfs::Inflate::Zlib});
    if (zipfs::haveInflate(zipfs::Inflate::Isal)) {
        rows.push_back({"deflate, ISA-L", zipfs::kDeflated, deflatedBytes, zipfs::Inflate::Isal});
    }
#if defined(ZEL_ZIPFS_BZIP2)
    rows.push_back({"bzip2, level 9", zipfs::kBzip2, ziptest::bzip2Of(bytes, 9)});
#endif
    for (const uint16_t method : {zipfs::kLzma, zipfs::kXz, zipfs::kZstd}) {
        const std::string packed = ziptest::packAs(method, bytes);
        if (!packed.empty()) {
            rows.push_back({method == zipfs::kLzma ? "lzma" : method == zipfs::kXz ? "xz" : "zstd", method, packed});
        }
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const zipfs::Entry entry{0, row.packed.size(), bytes.size(), ziptest::crcOf(bytes), row.method, 0};
        long n = 1;
        for (;; ++n) {
            const int outcome = firstReadFailing(entry, row.packed, bytes, n, row.kind);
            if (outcome == 0) {
                break;
            }
            EXPECT_TRUE(outcome == ENOMEM || outcome == -1) << "allocation " << n << " failing gave " << outcome;
            ASSERT_LT(n, 1000);
        }
        EXPECT_GT(n, 1) << "no allocation was tried";
    }
}
#endif

} // namespace
} // namespace zeltest
