// The zip pair: the kit's read-only form over the standard and the in-memory
// pairs; the formats real archives use, built byte by byte; hostile
// archives; the reader's checkpoints and checks as a unit; faults of the
// archive's own pair; threads. Archives made by real tools: test_zipfs_tools.cpp.
#include <zelIOStub/faults.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/zipfs.h>
#include <zelIOStubContract.h>

#include "support/native.h"
#include "support/zipwriter.h"
#include "../pairs/src/zipfs/parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using ziptest::Item;
using ziptest::sample;
using ziptest::Options;
using zeltest::lastErrorCode;
using zeltest::setLastErrorCode;

// Text that deflates as real files do, with runs of noise.

// An entry of an archive the tests build.
Item named(const std::string &name, const std::string &bytes, uint16_t method = 8) {
    Item item;
    item.name = name;
    item.bytes = bytes;
    item.method = method;
    return item;
}

// The archive as an in-memory file, mounted at point.
int mountBytes(const std::string &name, const std::string &bytes, const char *point = "") {
    if (memfsPut(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())) != 0) {
        return -2;
    }
    return zipfsMount(name.c_str(), memfsStubCreate, memfsStubDelete, point);
}

// The archive as an in-memory file read through the fault wrapper, which
// counts the archive's reads and strikes them as planned.
int mountThroughFaults(const std::string &name, const std::string &bytes) {
    if (memfsPut(name.c_str(), bytes.data(), static_cast<int32_t>(bytes.size())) != 0) {
        return -2;
    }
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    return zipfsMount(name.c_str(), faultsStubCreate, faultsStubDelete, "");
}

class Zip : public ::testing::Test {
protected:
    void TearDown() override {
        zipfsUnmountAll();
        memfsClear();
        faultsReset();
        faultsStubWrap(cfileStubCreate, cfileStubDelete);
    }
};

// --- the kit, on archives it supplies the files of ---------------------

std::map<std::string, std::string> kitFiles;
std::string kitRoot;
uint16_t kitMethod = 8;

std::vector<Item> kitItems() {
    std::vector<Item> items;
    for (const auto &file : kitFiles) {
        Item item;
        item.name = file.first;
        item.bytes = file.second;
        item.method = kitMethod;
        items.push_back(item);
    }
    return items;
}

void kitAt(const std::string &root) {
    kitFiles.clear();
    kitRoot = root;
}

void kitDone() {
    zipfsUnmountAll();
    memfsClear();
}

void supplyOnDisk(const std::string &path, const std::string &bytes) {
    kitFiles[path] = bytes;
    zipfsUnmountAll();
    const std::string archive = ziptest::build(kitItems());
    const std::string file = kitRoot + "/kit.zip";
    zelStub *s = cfileStubCreate(file.c_str(), 1);
    if (s == nullptr || s->write(s->handle, archive.data(), static_cast<int32_t>(archive.size())) !=
                            static_cast<int32_t>(archive.size())) {
        std::abort();
    }
    cfileStubDelete(s);
    if (zipfsMount(file.c_str(), cfileStubCreate, cfileStubDelete, "") != 0) {
        std::abort();
    }
}

void supplyInMemory(const std::string &path, const std::string &bytes) {
    kitFiles[path] = bytes;
    zipfsUnmountAll();
    if (mountBytes("kit.zip", ziptest::build(kitItems())) != 0) {
        std::abort();
    }
}

void storedAt(const std::string &root) {
    kitAt(root);
    kitMethod = 0;
}

void deflatedAt(const std::string &root) {
    kitAt(root);
    kitMethod = 8;
}

} // namespace

ZEL_READ_ONLY_RELATIVE_STUB_CONTRACT(ZipOverStandard, zipfsStubCreate, zipfsStubDelete, supplyOnDisk, deflatedAt,
                                     kitDone);
ZEL_READ_ONLY_RELATIVE_STUB_CONTRACT(ZipOverMemory, zipfsStubCreate, zipfsStubDelete, supplyInMemory, deflatedAt,
                                     kitDone);
ZEL_READ_ONLY_RELATIVE_STUB_CONTRACT(ZipStoredOverMemory, zipfsStubCreate, zipfsStubDelete, supplyInMemory,
                                     storedAt, kitDone);

namespace {

// --- formats ----------------------------------------------------------

struct Layout {
    const char *name;
    Options options;
    uint16_t method;
};

TEST_F(Zip, EveryLayoutOfRealArchivesReadsBack) {
    const Layout layouts[] = {
        {"deflated", {}, 8},
        {"stored", {}, 0},
        {"zip64", {true, false, "", false}, 8},
        {"descriptor", {false, true, "", false}, 8},
        {"zip64 descriptor", {true, true, "", false}, 0},
        {"prefix, offsets from the archive", {false, false, std::string(3000, 'P'), false}, 8},
        {"prefix, offsets from the file", {false, false, std::string(3000, 'P'), true}, 8},
        {"zip64 prefix", {true, false, std::string(777, 'P'), false}, 8},
    };
    const std::string text = sample(300000, 1);
    const std::string small = "a small file\n";
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<Item> items(4);
        items[0].name = "text.txt";
        items[0].bytes = text;
        items[1].name = "dir/sub/small.txt";
        items[1].bytes = small;
        items[2].name = "empty";
        items[3].name = "folder/";
        for (Item &item : items) {
            item.method = layout.method;
        }
        ASSERT_EQ(mountBytes("a.zip", ziptest::build(items, layout.options)), 0) << std::strerror(errno);
        for (const Item &item : {items[0], items[1], items[2]}) {
            zelStub *s = zipfsStubCreate(item.name.c_str(), 0);
            ASSERT_NE(s, nullptr) << item.name << ": " << std::strerror(errno);
            errno = EDOM;
            EXPECT_TRUE(zel::readAll(s) == item.bytes) << item.name;
            EXPECT_NE(s->eof(s->handle), 0);
            EXPECT_EQ(errno, EDOM) << "a clean end leaves errno as it was";
            zipfsStubDelete(s);
        }
        for (const char *folder : {"folder", "dir", "dir/sub", "dir/sub/"}) {
            errno = 0;
            EXPECT_EQ(zipfsStubCreate(folder, 0), nullptr) << folder;
            EXPECT_EQ(errno, EISDIR) << folder;
        }
        zipfsUnmountAll();
    }
}

// A name without the UTF-8 flag is the one Info-ZIP's Unicode path field
// gives while the field's CRC is the stored name's; else code page 437,
// unless the archive was made on Unix and the name is valid UTF-8, as
// Info-ZIP's zip leaves it.
TEST_F(Zip, NamesInCodePage437AndUtf8OpenAsUtf8) {
    std::vector<Item> items(7);
    items[0].name = "caf\x82\x94.txt"; // é ö in code page 437
    items[0].bytes = "437";
    items[1].name = "\xe6\x97\xa5\xe6\x9c\xac/na\xc3\xafve.txt"; // UTF-8, flagged
    items[1].utf8 = true;
    items[1].bytes = "utf-8";
    items[2].name = "box\xc9\xcd\xbb"; // ╔═╗: three bytes each in UTF-8
    items[2].bytes = "box";
    items[3].name = "unix-caf\xc3\xa9"; // valid UTF-8, unflagged, made on Unix
    items[3].bytes = "unix";
    items[4].name = "dos-caf\xc3\xa9"; // the same bytes made on MS-DOS: 437's ├⌐
    items[4].bytes = "dos";
    items[4].madeBy = 0x0014;
    items[5].name = "stored-\x82"; // with Info-ZIP's field naming it in UTF-8
    items[5].extra = ziptest::unicodePath("unicode-\xe2\x82\xac", ziptest::crcOf(items[5].name));
    items[5].bytes = "field";
    items[6].name = "stale-\x82"; // the field belongs to another name: ignored
    items[6].extra = ziptest::unicodePath("never", ziptest::crcOf("other"));
    items[6].bytes = "stale";
    ASSERT_EQ(mountBytes("names.zip", ziptest::build(items)), 0);
    const std::pair<const char *, const char *> names[] = {
        {"caf\xc3\xa9\xc3\xb6.txt", "437"},
        {"\xe6\x97\xa5\xe6\x9c\xac/na\xc3\xafve.txt", "utf-8"},
        {"box\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97", "box"},
        {"unix-caf\xc3\xa9", "unix"},
        {"dos-caf\xe2\x94\x9c\xe2\x8c\x90", "dos"},
        {"unicode-\xe2\x82\xac", "field"},
        {"stale-\xc3\xa9", "stale"},
    };
    for (const auto &name : names) {
        zelStub *s = zipfsStubCreate(name.first, 0);
        ASSERT_NE(s, nullptr) << name.first;
        EXPECT_EQ(zel::readAll(s), name.second);
        zipfsStubDelete(s);
    }
    EXPECT_EQ(zipfsStubCreate("caf\x82\x94.txt", 0), nullptr) << "the stored bytes are not the name";
}

// --- refusals ----------------------------------------------------------

struct Refusal {
    const char *path;
    int32_t mode;
    int cause;
    long lastError; // Windows
};

TEST_F(Zip, EveryRefusedOpenLeavesItsCause) {
    std::vector<Item> items(7);
    items[0].name = "a.txt";
    items[0].bytes = "a";
    items[1].name = "dir/b.txt";
    items[1].bytes = "b";
    items[2].name = "locked.txt";
    items[2].bytes = "secret";
    items[2].flags = 1; // encrypted
    items[3].name = "ppmd.txt";
    items[3].bytes = "other method";
    items[3].method = 0;
    items[4].name = "folder/";
    std::string archive = ziptest::build(items);
    // The method field of the fourth entry, in its central header: PPMd
    // (98), which no build reads.
    const size_t central = archive.rfind("ppmd.txt") - 46;
    archive[central + 10] = 98;
    ASSERT_EQ(mountBytes("a.zip", archive), 0);
    ASSERT_EQ(mountBytes("b.zip", ziptest::build({items[0]}), "/pack/sub/"), 0); // served as "pack/sub/..." 
    const Refusal refusals[] = {
        {"a.txt", 1, EACCES, 5},           {"a.txt", 2, EACCES, 5},         {"a.txt", 3, EACCES, 5},
        {"a.txt", 4, EACCES, 5},           {"a.txt", 5, EACCES, 5},         {"missing", 0, ENOENT, 2},
        {"dir", 0, EISDIR, 5},             {"folder", 6, EISDIR, 5},        {"pack", 0, EISDIR, 5},
        {"pack/sub", 0, EISDIR, 5},        {"pack/sub/", 7, EISDIR, 5},     {"pack/subway", 0, ENOENT, 2},
        {"a.txt/", 0, ENOTDIR, 3},         {"", 0, EINVAL, 87},             {nullptr, 0, EINVAL, 87},
        {"locked.txt", 0, ENOTSUP, 50},    {"ppmd.txt", 0, ENOTSUP, 50},   {"/a.txt", 0, ENOENT, 2},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(std::string(r.path != nullptr ? r.path : "(null)") + " code " + std::to_string(r.mode));
        errno = 0;
        setLastErrorCode(0);
        EXPECT_EQ(zipfsStubCreate(r.path, r.mode), nullptr);
        EXPECT_EQ(errno, r.cause) << std::strerror(errno);
        if (lastErrorCode() != -1) {
            EXPECT_EQ(lastErrorCode(), r.lastError);
        }
    }
    for (const char *path : {"a.txt", "pack/sub/a.txt"}) {
        for (int32_t code : {0, 6, 7, 8}) {
            zelStub *s = zipfsStubCreate(path, code);
            ASSERT_NE(s, nullptr) << path << " code " << code;
            errno = 0;
            EXPECT_EQ(s->write(s->handle, "x", 1), 0);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(zel::readAll(s), "a");
            zipfsStubDelete(s);
        }
    }
}

// Archives' pairs that fail: every stub they make is counted until deleted.
int fakesLive = 0;
int32_t ZEL_CALL fakeRead(void *, void *, int32_t) { return 0; }
int32_t ZEL_CALL fakeWrite(void *, const void *, int32_t) { return 0; }
int32_t ZEL_CALL fakeTell(void *) { return -1; }
int32_t ZEL_CALL fakeSeekFails(void *, int32_t, int32_t) { return -1; }
int32_t ZEL_CALL fakeSeeks(void *, int32_t, int32_t) { return 0; }
int32_t ZEL_CALL fakeEof(void *) { return 0; }

zelStub *makeFake(zelSeekFn seek) {
    ++fakesLive;
    zelStub *s = new zelStub{fakeRead, fakeWrite, fakeTell, seek, fakeEof, nullptr};
    s->handle = s;
    return s;
}
zelStub *ZEL_CALL unseekableCreate(const char *, int32_t) { return makeFake(fakeSeekFails); }
// A pair in a DLL on another C runtime: its errno is not this module's, and
// only the thread's last-error code says why (2: not found).
zelStub *ZEL_CALL otherRuntimeCreate(const char *, int32_t) {
    setLastErrorCode(2);
    return nullptr;
}
zelStub *ZEL_CALL untellableCreate(const char *, int32_t) { return makeFake(fakeSeeks); }
void ZEL_CALL fakeDelete(zelStub *s) {
    --fakesLive;
    delete s;
}

struct MountRefusal {
    const char *what;
    std::string bytes; // empty: no file
    int cause;
};

TEST_F(Zip, EveryRefusedMountLeavesItsCause) {
    Item item;
    item.name = "f";
    item.bytes = sample(5000, 2);
    const std::string good = ziptest::build({item});
    ziptest::Layout layout;
    ziptest::build({item}, Options(), &layout);
    auto with = [&](size_t at, uint32_t value, int width, std::string bytes = std::string()) {
        if (bytes.empty()) {
            bytes = good;
        }
        for (int i = 0; i < width; ++i) {
            bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
        }
        return bytes;
    };
    const size_t end = layout.end;
    const size_t central = layout.central;
    const MountRefusal refusals[] = {
        {"no such file", "", ENOENT},
        {"not an archive", "just some text, long enough to hold an end record", EBADMSG},
        {"shorter than an end record", "PK\x05\x06", EBADMSG},
        {"another disk", with(end + 4, 1, 2), ENOTSUP},
        {"entries on other disks", with(end + 8, 0, 2), ENOTSUP},
        {"directory past its end record", with(end + 16, static_cast<uint32_t>(central + 1), 4), EBADMSG},
        {"directory longer than the archive", with(end + 12, 0x7FFFFFF0u, 4), EBADMSG},
        {"more entries in all than on this disk", with(end + 10, 2, 2), ENOTSUP},
        {"more entries than the directory can hold", with(end + 10, 9, 2, with(end + 8, 9, 2)), EBADMSG},
        {"a name with a NUL", with(central + 46, 0, 1), EBADMSG},
        {"local header past the directory", with(central + 42, static_cast<uint32_t>(central), 4), EBADMSG},
        {"stored bytes past the directory", with(central + 20, static_cast<uint32_t>(central), 4), EBADMSG},
        {"zip64 values without zip64 records", with(end + 16, 0xFFFFFFFFu, 4), EBADMSG},
    };
    for (const MountRefusal &r : refusals) {
        SCOPED_TRACE(r.what);
        if (!r.bytes.empty()) {
            ASSERT_EQ(memfsPut("bad.zip", r.bytes.data(), static_cast<int32_t>(r.bytes.size())), 0);
        }
        errno = 0;
        setLastErrorCode(0);
        EXPECT_EQ(zipfsMount("bad.zip", memfsStubCreate, memfsStubDelete, ""), -1);
        EXPECT_EQ(errno, r.cause) << std::strerror(errno);
        if (r.cause == EBADMSG && lastErrorCode() != -1) {
            EXPECT_EQ(lastErrorCode(), 1392L); // ERROR_FILE_CORRUPT
#if defined(_WIN32) && !defined(_UCRT)
            EXPECT_STREQ(std::strerror(EBADMSG), "Unknown error") << "as the header says of msvcrt";
#endif
        }
        memfsRemove("bad.zip");
    }
    // An archive its pair cannot position in or tell the length of, and
    // one past the reach of the record's positions.
    struct {
        const char *what;
        zelCreateStubFn create;
        int cause;
    } pairs[] = {
        {"a pair whose seek fails", unseekableCreate, EIO},
        {"a pair that cannot tell", untellableCreate, EFBIG},
        {"a pair that fails leaving errno alone", otherRuntimeCreate, lastErrorCode() != -1 ? ENOENT : EIO},
    };
    for (const auto &pair : pairs) {
        for (const bool alone : {false, true}) {
            SCOPED_TRACE(alone ? "opened alone" : "mounted");
            errno = EDOM; // stale
            setLastErrorCode(0);
            if (alone) {
                EXPECT_EQ(zipfsOpen("any.zip", pair.create, fakeDelete), nullptr) << pair.what;
            } else {
                EXPECT_EQ(zipfsMount("any.zip", pair.create, fakeDelete, ""), -1) << pair.what;
            }
            EXPECT_EQ(errno, pair.cause) << pair.what;
            if (pair.create == otherRuntimeCreate && lastErrorCode() != -1) {
                EXPECT_EQ(lastErrorCode(), 2L) << "the pair's own code, kept for a host on its runtime";
            }
            EXPECT_EQ(fakesLive, 0) << pair.what << ": the archive's stub was not given back";
        }
    }
    zel::ScratchDir dir;
    const std::string large = dir.path("large.zip");
    ASSERT_TRUE(zeltest::makeSparseFile(large, 5LL << 29));
    errno = 0;
    EXPECT_EQ(zipfsMount(large.c_str(), cfileStubCreate, cfileStubDelete, ""), -1);
    EXPECT_EQ(errno, EFBIG) << "an archive of 2.5 GiB";
    errno = 0;
    EXPECT_EQ(zipfsMount(nullptr, memfsStubCreate, memfsStubDelete, ""), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(zipfsMount("x.zip", nullptr, memfsStubDelete, ""), -1);
    EXPECT_EQ(zipfsStubCreate("f", 0), nullptr) << "a refused mount serves nothing";
    errno = 0;
    EXPECT_EQ(zipfsUnmount("never.zip"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A local header that is not one, or that puts the data past the
// directory, fails the open; the mount, which reads no local header, stands.
TEST_F(Zip, ABadLocalHeaderFailsTheOpen) {
    Item item;
    item.name = "f";
    item.bytes = "bytes";
    item.method = 0;
    ziptest::Layout layout;
    const std::string good = ziptest::build({item}, Options(), &layout);
    std::string noSignature = good;
    noSignature[layout.local[0]] = 'X';
    std::string longName = good;
    longName[layout.local[0] + 26] = static_cast<char>(0xFF);
    longName[layout.local[0] + 27] = static_cast<char>(0xFF);
    for (const std::string &bytes : {noSignature, longName}) {
        ASSERT_EQ(mountBytes("l.zip", bytes), 0);
        errno = 0;
        EXPECT_EQ(zipfsStubCreate("f", 0), nullptr);
        EXPECT_EQ(errno, EBADMSG);
        zipfsUnmountAll();
    }
}

// --- hostile directories ------------------------------------------------

std::string le(uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
    }
    return out;
}

std::string patched(std::string bytes, size_t at, uint64_t value, int width) {
    bytes.replace(at, static_cast<size_t>(width), le(value, width));
    return bytes;
}

// A zip64 archive of one entry whose central record's zip64 field holds
// the given size, stored size and header offset, and names the method.
std::string zip64With(uint64_t size, uint64_t packed, uint64_t header, uint16_t method = 0) {
    Item item;
    item.name = "big";
    item.bytes = "0123456789";
    item.method = 0;
    Options zip64;
    zip64.zip64 = true;
    ziptest::Layout layout;
    std::string bytes = ziptest::build({item}, zip64, &layout);
    const size_t field = layout.record[0] + 46 + item.name.size() + 4;
    bytes = patched(bytes, layout.record[0] + 10, method, 2);
    return patched(patched(patched(bytes, field, size, 8), field + 8, packed, 8), field + 16, header, 8);
}

// What opening a name of a hostile archive must do: read back its bytes,
// or fail with a cause.
struct Open {
    std::string name;
    int cause; // 0: reads back `bytes`
    std::string bytes;
};

struct Hostile {
    const char *what;
    std::string archive;
    int mountCause;
    std::vector<Open> opens;
};

std::string limited;

// Mounts `limited` from memory: 0, or errno.
int mountLimited() {
    if (memfsPut("hostile.zip", limited.data(), static_cast<int32_t>(limited.size())) != 0) {
        return 254;
    }
    const int cause = zipfsMount("hostile.zip", memfsStubCreate, memfsStubDelete, "") == 0 ? 0 : errno;
    zipfsUnmountAll();
    memfsRemove("hostile.zip");
    return cause;
}

// Every archive below is refused where it cannot be trusted, costs at mount
// no more memory than its size allows, and leaves every sound entry beside
// a damaged one serving its bytes.
TEST_F(Zip, HostileDirectoriesAreRefusedWhereTheyCannotBeTrusted) {
    const Item sound = named("sound.txt", "the entry beside it");
    const Item stored = named("stored.txt", sample(12345, 4), 0);
    const Item small = named("small.txt", "small", 0);
    ziptest::Layout pairLayout;
    const std::string two = ziptest::build({stored, small}, Options(), &pairLayout);
    const Open soundReads{sound.name, 0, sound.bytes};

    // A deep name: every folder it implies, stored as a key of its length,
    // would cost the square of the name.
    Item slashes;
    slashes.name = "a" + std::string(65533, '/') + "z";
    slashes.method = 0;
    Item levels;
    for (int i = 0; i < 32767; ++i) {
        levels.name += "a/";
    }
    levels.name += "z";
    levels.method = 0;
    Item threeThousand;
    for (int i = 0; i < 3000; ++i) {
        threeThousand.name += "a/";
    }
    threeThousand.name += "z";
    threeThousand.method = 0;
    // Many names under shared deep folders cost what they are.
    std::vector<Item> deep(200);
    for (size_t i = 0; i < deep.size(); ++i) {
        for (int level = 0; level < 60; ++level) {
            deep[i].name += "level" + std::to_string(level % 7) + "/";
        }
        deep[i].name += std::to_string(i);
        deep[i].bytes = std::to_string(i);
        deep[i].method = 0;
    }

    // Many records of one local header: each would serve the same bytes.
    std::string shared;
    {
        Item one;
        one.name = "one";
        one.bytes = "the only stored bytes";
        one.method = 0;
        ziptest::Layout layout;
        const std::string base = ziptest::build({one}, Options(), &layout);
        const std::string record = base.substr(layout.central, layout.end - layout.central);
        std::string central;
        for (int i = 0; i < 50; ++i) {
            std::string copy = record;
            copy[46 + 2] = static_cast<char>('a' + i % 26); // "o?e": other names, one header
            central += copy;
        }
        shared = base.substr(0, layout.central) + central;
        shared += "PK\x05\x06" + le(0, 4) + le(50, 2) + le(50, 2) + le(central.size(), 4) + le(layout.central, 4) + le(0, 2);
    }
    // The record of small.txt points at stored.txt's local header.
    const std::string overlap = patched(two, pairLayout.record[1] + 42, pairLayout.local[0], 4);
    // A local name that is not the directory's; a local extra field that
    // puts the data past the next entry's header.
    std::string otherLocalName = two;
    otherLocalName[pairLayout.local[1] + 30] = 'S';
    const std::string longLocalExtra = patched(two, pairLayout.local[0] + 28, 40, 2);

    // Damaged entries beside a sound one.
    auto besideSound = [&](Item bad, size_t field, uint64_t value) {
        ziptest::Layout layout;
        const std::string bytes = ziptest::build({sound, bad}, Options(), &layout);
        return patched(bytes, layout.record[1] + field, value, 4);
    };
    const Item huge = named("huge.bin", sample(3000, 5));
    Item link = named("link", "../../etc/passwd", 0);
    link.external = 0120777u << 16;
    const Item empty = named("empty", "", 0);

    // Records that run past the directory.
    Item longName;
    longName.name = std::string(50, 'n');
    longName.method = 0;
    ziptest::Layout oneLayout;
    const std::string one = ziptest::build({longName}, Options(), &oneLayout);
    const size_t end = oneLayout.end;
    const std::string tenMore = one.substr(0, end) + std::string("PK\x01\x02", 4) + std::string(6, '\0') +
                                patched(patched(patched(one.substr(end), 8, 2, 2), 10, 2, 2), 12, end - oneLayout.central + 10, 4);
    Item withExtra = sound;
    withExtra.extra = le(0x0001, 2) + le(16, 2) + le(0, 4);
    Item saturated = sound;
    saturated.extra = le(0x0001, 2) + le(0, 2) + le(0xCAFE, 2) + le(8, 2) + le(sound.bytes.size(), 8);
    ziptest::Layout saturatedLayout;
    const std::string saturatedBytes = ziptest::build({saturated}, Options(), &saturatedLayout);
    Item nulPath = sound;
    nulPath.extra = ziptest::unicodePath(std::string("sound\0.txt", 10), ziptest::crcOf(sound.name));
    Item bulky;
    bulky.name = "bulky";
    {
        std::mt19937 random(3);
        bulky.bytes.resize(size_t{4} << 20);
        for (char &c : bulky.bytes) {
            c = static_cast<char>(random());
        }
    }
    ziptest::Layout bulkyLayout;
    const std::string bulkyBytes = ziptest::build({bulky}, Options(), &bulkyLayout);
    // A zip64 end record of 2^27 entries over one record.
    Options zip64;
    zip64.zip64 = true;
    ziptest::Layout zip64Layout;
    const std::string manyBytes = ziptest::build({sound}, zip64, &zip64Layout);
    // A comment that holds an end record of its own, pointing nowhere.
    ziptest::Layout soundLayout;
    std::string fakeEnd = ziptest::build({sound}, Options(), &soundLayout);
    const std::string fake = "PK\x05\x06" + le(0, 4) + le(1, 2) + le(1, 2) + le(46, 4) + le(7, 4) + le(0, 2);
    fakeEnd = patched(fakeEnd, fakeEnd.size() - 2, 8 + fake.size(), 2) + "comment:" + fake;

    const uint64_t sat = 0xFFFFFFFFu;
    const Hostile rows[] = {
        {"a name of 65,533 slashes", ziptest::build({slashes}), EBADMSG, {}},
        {"a name of 32,767 levels", ziptest::build({levels}), EBADMSG, {}},
        {"200 names 60 levels deep under shared folders", ziptest::build(deep), 0, {{deep[7].name, 0, "7"}}},
        {"50 records of one local header", shared, EBADMSG, {}},
        {"a record pointing at another entry's local header", overlap, EBADMSG, {}},
        {"a stored entry one byte longer than it stores, into the next header",
         patched(patched(two, pairLayout.record[0] + 20, stored.bytes.size() + 1, 4), pairLayout.record[0] + 24,
                 stored.bytes.size() + 1, 4),
         EBADMSG, {}},
        {"a local name other than the directory's", otherLocalName, 0,
         {{"small.txt", EBADMSG, ""}, {"stored.txt", 0, stored.bytes}}},
        {"a local extra field running into the next entry", longLocalExtra, 0,
         {{"stored.txt", EBADMSG, ""}, {"small.txt", 0, small.bytes}}},
        {"a zip64 stored size of 2^64-1", zip64With(10, UINT64_MAX, 0, 8), EBADMSG, {}},
        {"a zip64 stored size of 2^64-30", zip64With(10, UINT64_MAX - 29, 0, 8), EBADMSG, {}},
        {"a zip64 header offset of 2^64-1", zip64With(10, 10, UINT64_MAX), EBADMSG, {}},
        {"a zip64 size of 2^64-1 over ten stored bytes", zip64With(UINT64_MAX, 10, 0), 0, {{"big", EBADMSG, ""}}},
        {"a deflated entry claiming 0xFFFFFFF0 bytes", besideSound(huge, 24, 0xFFFFFFF0u), 0,
         {{"huge.bin", EBADMSG, ""}, soundReads}},
        {"a stored entry whose sizes differ", besideSound(small, 24, 4), 0, {{"small.txt", EBADMSG, ""}, soundReads}},
        {"a symbolic link stored by zip -y", ziptest::build({sound, link}), 0, {{"link", ELOOP, ""}, soundReads}},
        {"an empty entry with a nonzero CRC", besideSound(empty, 16, 1), 0, {{"empty", EBADMSG, ""}, soundReads}},
        {"two records where the second has 10 bytes left", tenMore, EBADMSG, {}},
        {"a comment length running past the directory", patched(one, oneLayout.record[0] + 32, 0xFFFF, 2), EBADMSG, {}},
        {"an end record whose comment runs past the archive", patched(one, end + 20, 100, 2), EBADMSG, {}},
        {"a name of 3,000 levels, past the budget's floor", ziptest::build({threeThousand}), EBADMSG, {}},
        {"a zip64 field claiming 16 bytes where 4 are left", ziptest::build({withExtra}), EBADMSG, {}},
        {"a saturated size with an empty zip64 field",
         patched(saturatedBytes, saturatedLayout.record[0] + 24, sat, 4), EBADMSG, {}},
        {"a zip64 end record of 2^27 entries over one", patched(patched(manyBytes, zip64Layout.end + 24, 1u << 27, 8), zip64Layout.end + 32, 1u << 27, 8), EBADMSG, {}},
        {"the directory's offset 20 bytes short", patched(one, end + 16, oneLayout.central - 20, 4), EBADMSG, {}},
        {"a NUL in a Unicode path field", ziptest::build({nulPath}), EBADMSG, {}},
        {"a saturated size without a zip64 field over 4 MiB stored",
         patched(bulkyBytes, bulkyLayout.record[0] + 24, sat, 4), EBADMSG, {}},
        {"an end record in the comment", fakeEnd, 0, {soundReads}},
        // Names a listing could not give as components: a folder that lists
        // itself, a name that never opens.
        {"a name with a leading '/'", ziptest::build({sound, named("/lead.txt", "x", 0)}), EBADMSG, {}},
        {"an empty component", ziptest::build({named("a//ok.txt", "x", 0)}), EBADMSG, {}},
        {"a '.' component", ziptest::build({named("a/./ok.txt", "x", 0)}), EBADMSG, {}},
        {"a '..' component", ziptest::build({named("a/../../ok.txt", "x", 0)}), EBADMSG, {}},
        {"a name of '..' alone", ziptest::build({named("..", "x", 0)}), EBADMSG, {}},
        {"a folder entry ending in two '/'", ziptest::build({named("a//", "", 0)}), EBADMSG, {}},
        {"a folder entry and a name beneath it", ziptest::build({named("a/", "", 0), named("a/b.txt", "b", 0)}), 0,
         {{"a/b.txt", 0, "b"}}},
    };
    // ZEL_ZIP_CORPUS=folder writes the rows of fuzzing size there, as seeds
    // for fuzz/corpus/zipfs.
    if (const char *corpus = std::getenv("ZEL_ZIP_CORPUS")) {
        int n = 0;
        for (const Hostile &row : rows) {
            if (row.archive.size() <= (size_t{16} << 10)) {
                char name[32];
                std::snprintf(name, sizeof name, "/hostile%02d.zip", ++n);
                std::FILE *f = std::fopen((std::string(corpus) + name).c_str(), "wb");
                ASSERT_NE(f, nullptr);
                std::fwrite(row.archive.data(), 1, row.archive.size(), f);
                std::fclose(f);
            }
        }
    }
    for (const Hostile &row : rows) {
        SCOPED_TRACE(row.what);
        // The mount costs what the archive's size allows, in a child held to
        // 256 MiB more than the test has where the platform can.
        limited = row.archive;
        const int limitedCause = zeltest::underAddressLimit(uint64_t{256} << 20, mountLimited);
        EXPECT_NE(limitedCause, -2) << "the mount died of the memory it asked for";
        if (limitedCause >= 0) {
            EXPECT_EQ(limitedCause, row.mountCause) << std::strerror(limitedCause);
        }
        errno = 0;
        const int mounted = mountBytes("hostile.zip", row.archive);
        if (row.mountCause != 0) {
            EXPECT_EQ(mounted, -1);
            EXPECT_EQ(errno, row.mountCause) << std::strerror(errno);
            continue;
        }
        EXPECT_EQ(mounted, 0) << std::strerror(errno);
        for (const Open &open : row.opens) {
            SCOPED_TRACE(open.name);
            errno = 0;
            zelStub *s = zipfsStubCreate(open.name.c_str(), 0);
            if (open.cause != 0) {
                EXPECT_EQ(s, nullptr);
                EXPECT_EQ(errno, open.cause) << std::strerror(errno);
            } else {
                EXPECT_NE(s, nullptr) << std::strerror(errno);
                EXPECT_TRUE(s != nullptr && zel::readAll(s) == open.bytes);
            }
            zipfsStubDelete(s);
        }
        zipfsUnmountAll();
        memfsRemove("hostile.zip");
    }
}

// An archive cut at any length fails to mount. Whatever is changed in one,
// the mount fails, or the open does, or the entry reads back whole and
// right, or comes up short with EIO: never other bytes read as a good file.
TEST_F(Zip, DamagedArchivesNeverReadBackAsGoodFiles) {
    std::vector<Item> items(3);
    items[0].name = "deflated";
    items[0].bytes = sample(70000, 3);
    items[1].name = "stored";
    items[1].bytes = sample(3000, 4);
    items[1].method = 0;
    items[2].name = "zip64";
    items[2].bytes = sample(9000, 5);
    const std::string good = ziptest::build(items);
    // Cut at every length: a smaller archive of the same three kinds.
    std::vector<Item> small = items;
    small[0].bytes.resize(2000);
    small[1].bytes.resize(300);
    small[2].bytes.resize(500);
    const std::string cuttable = ziptest::build(small, Options(), nullptr);
    std::mt19937 random(27);
    int readBack = 0, refused = 0, failedReads = 0;
    for (size_t length = 0; length < cuttable.size(); ++length) {
        errno = 0;
        EXPECT_NE(mountBytes("cut.zip", cuttable.substr(0, length)), 0) << "cut at " << length;
        EXPECT_EQ(errno, EBADMSG) << "cut at " << length;
    }
    for (int round = 0; round < 1200; ++round) {
        std::string bytes = good;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < changes; ++i) {
            bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
        }
        if (mountBytes("d.zip", bytes) != 0) {
            ++refused;
            continue;
        }
        for (const Item &item : items) {
            zelStub *s = zipfsStubCreate(item.name.c_str(), 0);
            if (s == nullptr) {
                ++refused;
                continue;
            }
            errno = 0;
            const std::string got = zel::readAll(s);
            const bool atEnd = s->eof(s->handle) != 0;
            zipfsStubDelete(s);
            if (atEnd) {
                ASSERT_TRUE(got == item.bytes) << "round " << round << ": " << item.name
                                               << " read to its end with other bytes";
                ++readBack;
            } else {
                EXPECT_EQ(errno, EIO) << "round " << round;
                ASSERT_LE(got.size(), item.bytes.size());
                ++failedReads;
            }
        }
        zipfsUnmountAll();
    }
    // Each outcome was met, so each was checked.
    EXPECT_GT(readBack, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(failedReads, 0);
}

// --- the reader, alone -------------------------------------------------

struct Stream {
    std::string bytes;
    std::string archive; // the deflated stream, as the source
    zipfs::Entry entry;
};

Stream deflated(size_t size) {
    Stream s;
    s.bytes = sample(size, 9);
    s.archive = ziptest::deflateRaw(s.bytes);
    s.entry = {0, s.archive.size(), s.bytes.size(), ziptest::crcOf(s.bytes), zipfs::kDeflated, 0};
    return s;
}

TEST(ZipReader, ReadsAnywhereResumingFromTheNearestCheckpoint) {
    const Stream s = deflated(6u << 20);
    zipfs::MemorySource source(s.archive.data(), s.archive.size());
    zipfs::Reader reader(source, s.entry, 0);
    std::string out(s.bytes.size(), '\0');
    int cause = 0;
    // The first read through builds the index.
    for (size_t at = 0; at < out.size(); at += 65536) {
        ASSERT_EQ(reader.read(at, &out[at], std::min<size_t>(65536, out.size() - at), cause),
                  std::min<size_t>(65536, out.size() - at));
    }
    ASSERT_EQ(cause, 0);
    ASSERT_TRUE(out == s.bytes);
    EXPECT_GE(reader.checkpoints(), s.bytes.size() / (2 * zipfs::Reader::kSpacing));
    EXPECT_LE(reader.indexBytes(), s.bytes.size() / 8);
    // Then a read anywhere costs at most a spacing, a block and a chunk.
    std::mt19937 random(5);
    const uint64_t bound = zipfs::Reader::kSpacing + 3 * 65536;
    for (int i = 0; i < 200; ++i) {
        const size_t at = random() % (s.bytes.size() - 4096);
        char chunk[4096];
        const uint64_t before = reader.produced();
        ASSERT_EQ(reader.read(at, chunk, sizeof chunk, cause), sizeof chunk);
        ASSERT_EQ(std::memcmp(chunk, s.bytes.data() + at, sizeof chunk), 0) << "at " << at;
        EXPECT_LE(reader.produced() - before, bound) << "at " << at;
    }
}

// A second reader of an entry starts from the checkpoints the first one
// left, and takes the first one's verdict on the entry's end.
TEST(ZipReader, ReadersOfOneEntryShareItsIndexAndItsVerdict) {
    for (const uint32_t crcChange : {0u, 1u}) {
        SCOPED_TRACE(crcChange != 0 ? "wrong CRC" : "sound");
        Stream s = deflated(3u << 20);
        s.entry.crc += crcChange;
        zipfs::MemorySource source(s.archive.data(), s.archive.size());
        auto index = std::make_shared<zipfs::Index>(s.entry);
        {
            zipfs::Reader first(source, s.entry, 0, index);
            std::string chunk(65536, '\0');
            int cause = 0;
            for (uint64_t at = 0; at < s.bytes.size(); at += chunk.size()) {
                first.read(at, &chunk[0], chunk.size(), cause);
            }
        }
        ASSERT_GT(index->checkpoints(), 5u);
        zipfs::Reader second(source, s.entry, 0, index);
        char tail[4096];
        int cause = 0;
        const size_t got = second.read(s.bytes.size() - sizeof tail, tail, sizeof tail, cause);
        EXPECT_LE(second.produced(), zipfs::Reader::kSpacing + 3 * 65536) << "the second reader began at the start";
        if (crcChange == 0) {
            EXPECT_EQ(got, sizeof tail);
            EXPECT_EQ(cause, 0);
            EXPECT_EQ(std::memcmp(tail, s.bytes.data() + s.bytes.size() - sizeof tail, sizeof tail), 0);
        } else {
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(cause, EIO);
        }
    }
}

// An entry that inflates far beyond what it stores keeps an index no
// larger than what it stores.
TEST(ZipReader, TheIndexNeverOutgrowsWhatTheEntryStores) {
    Stream s;
    std::mt19937 random(12);
    // Runs of one byte with another every 500 or so, in the small blocks of
    // deflate's least memory: a boundary wherever a checkpoint is due.
    while (s.bytes.size() < (24u << 20)) {
        s.bytes += std::string(400 + random() % 200, 'a') + static_cast<char>('b' + random() % 20);
    }
    s.archive = ziptest::deflateRaw(s.bytes, 6, 1);
    s.entry = {0, s.archive.size(), s.bytes.size(), ziptest::crcOf(s.bytes), zipfs::kDeflated, 0};
    zipfs::MemorySource source(s.archive.data(), s.archive.size());
    zipfs::Reader reader(source, s.entry, 0);
    std::string chunk(1u << 20, '\0');
    int cause = 0;
    for (size_t at = 0; at < s.bytes.size(); at += chunk.size()) {
        ASSERT_EQ(reader.read(at, &chunk[0], chunk.size(), cause), std::min(chunk.size(), s.bytes.size() - at));
    }
    ASSERT_EQ(cause, 0);
    ASSERT_LT(s.archive.size(), s.bytes.size() / 16) << "an eighth of the size would be the bound";
    EXPECT_LE(reader.indexBytes(), s.archive.size());
    EXPECT_GT(reader.checkpoints(), 0u) << "with room for none, the bound is not shown";
    // The few checkpoints it has room for reach its end: a host alternating
    // between its start and its end inflates a spacing and a block or two
    // each time, not the entry.
    zipfs::Index probe(s.entry);
    const uint64_t bound = probe.spacing() + 4 * 65536;
    EXPECT_LT(bound, s.bytes.size() / 4);
    for (int i = 0; i < 4; ++i) {
        for (const size_t at : {size_t{10}, s.bytes.size() - 100}) {
            char bytes[64];
            const uint64_t before = reader.produced();
            ASSERT_EQ(reader.read(at, bytes, sizeof bytes, cause), sizeof bytes);
            ASSERT_EQ(std::memcmp(bytes, s.bytes.data() + at, sizeof bytes), 0);
            EXPECT_LE(reader.produced() - before, bound) << "at " << at;
        }
    }
}

// A stream sound for 1.5 MiB, then a block of the reserved type: each
// inflater calls it damaged only there, after checkpoints were kept. Read
// back anywhere before it, the bytes are the stream's; and an entry too
// small for a checkpoint keeps none.
TEST(ZipReader, DamageFoundLateLeavesCheckpointsOnlyOfTheInflaterThatGoesOn) {
    Stream s;
    s.bytes = sample(size_t{3} << 19, 21);
    {
        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::string out(compressBound(static_cast<uLong>(s.bytes.size())) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef *>(&s.bytes[0]);
        z.avail_in = static_cast<uInt>(s.bytes.size());
        z.next_out = reinterpret_cast<Bytef *>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK); // no final block: byte-aligned after it
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        s.archive = out + std::string("\x07") + std::string(64, '\0'); // BFINAL, BTYPE 11
    }
    s.entry = {0, s.archive.size(), s.bytes.size() + 4096, ziptest::crcOf(s.bytes), zipfs::kDeflated, 0};
    zipfs::MemorySource source(s.archive.data(), s.archive.size());
    auto index = std::make_shared<zipfs::Index>(s.entry);
    {
        zipfs::Reader first(source, s.entry, 0, index);
        std::string chunk(65536, '\0');
        int cause = 0;
        size_t at = 0, got = 0;
        while ((got = first.read(at, &chunk[0], chunk.size(), cause)) > 0) {
            ASSERT_EQ(chunk.compare(0, got, s.bytes, at, got), 0) << "at " << at;
            at += got;
        }
        EXPECT_EQ(cause, EIO);
        EXPECT_LE(at, s.bytes.size());
    }
    for (const size_t at : {size_t{700000}, size_t{1200000}, size_t{10}}) {
        zipfs::Reader later(source, s.entry, 0, index);
        char bytes[4096];
        int cause = 0;
        ASSERT_EQ(later.read(at, bytes, sizeof bytes, cause), sizeof bytes) << "at " << at << ", cause " << cause;
        EXPECT_EQ(std::memcmp(bytes, s.bytes.data() + at, sizeof bytes), 0) << "at " << at;
    }

    Stream zeros;
    zeros.bytes = std::string(size_t{600} << 10, '\0');
    zeros.archive = ziptest::deflateRaw(zeros.bytes);
    zeros.entry = {0, zeros.archive.size(), zeros.bytes.size(), ziptest::crcOf(zeros.bytes), zipfs::kDeflated, 0};
    zipfs::MemorySource zeroSource(zeros.archive.data(), zeros.archive.size());
    zipfs::Reader reader(zeroSource, zeros.entry, 0);
    std::string all(zeros.bytes.size(), '\1');
    int cause = 0;
    ASSERT_EQ(reader.read(0, &all[0], all.size(), cause), all.size());
    EXPECT_EQ(all, zeros.bytes);
    EXPECT_EQ(reader.checkpoints(), 0u) << "the budget, " << zeros.archive.size() << " bytes, affords none";
    EXPECT_LE(reader.indexBytes(), zeros.archive.size());
}

TEST(ZipReader, RandomReadsBeforeTheIndexIsBuiltMatchToo) {
    const Stream s = deflated(2u << 20);
    zipfs::MemorySource source(s.archive.data(), s.archive.size());
    zipfs::Reader reader(source, s.entry, 0);
    std::mt19937 random(6);
    int cause = 0;
    for (int i = 0; i < 300; ++i) {
        const size_t at = random() % s.bytes.size();
        const size_t length = 1 + random() % 100000;
        std::string chunk(length, '\0');
        const size_t got = reader.read(at, &chunk[0], length, cause);
        ASSERT_EQ(got, std::min(length, s.bytes.size() - at));
        ASSERT_EQ(cause, 0);
        ASSERT_TRUE(chunk.compare(0, got, s.bytes, at, got) == 0) << "at " << at << " length " << length;
    }
    EXPECT_LE(reader.indexBytes(), s.bytes.size() / 8);
}

// A stream that refers back before its start (deflated against a
// dictionary the entry lacks) stops at the same byte, with the same cause,
// by either inflater: ISA-L's writes such a match's bytes before it says the
// stream is damaged, and they must never reach the caller.
TEST(ZipReader, AStreamReachingBeforeItsStartStopsAtTheSameByteEitherWay) {
    const std::string dictionary = sample(4096, 3);
    Stream s;
    s.bytes = "words and " + dictionary.substr(1000, 300) + sample(400000, 4);
    s.archive = ziptest::deflateRaw(s.bytes, 6, 8, dictionary);
    s.entry = {0, s.archive.size(), s.bytes.size(), ziptest::crcOf(s.bytes), zipfs::kDeflated, 0};
    zipfs::MemorySource source(s.archive.data(), s.archive.size());
    for (const size_t chunk : {size_t{7}, size_t{4096}, s.bytes.size()}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        std::vector<std::pair<std::string, std::vector<int>>> ways;
        for (const zipfs::Inflate kind : {zipfs::Inflate::Zlib, zipfs::Inflate::Isal}) {
            if (!zipfs::haveInflate(kind)) {
                continue;
            }
            zipfs::Reader reader(source, s.entry, 0, nullptr, kind);
            std::string out;
            std::vector<int> reads;
            std::string piece(chunk, '\0');
            for (int i = 0; i < 3 && out.size() < s.bytes.size(); ++i) {
                int cause = 0;
                const size_t got = reader.read(out.size(), &piece[0], chunk, cause);
                out.append(piece, 0, got);
                reads.push_back(static_cast<int>(got));
                reads.push_back(cause);
                if (got < chunk) {
                    EXPECT_EQ(cause, EIO);
                    break;
                }
            }
            ways.emplace_back(out, reads);
        }
        ASSERT_FALSE(ways.empty());
        EXPECT_LT(ways[0].first.size(), 20u) << "zlib stops where the stream first reaches back";
        EXPECT_EQ(ways[0].first, s.bytes.substr(0, ways[0].first.size()));
        for (size_t way = 1; way < ways.size(); ++way) {
            EXPECT_EQ(ways[way].first, ways[0].first) << "ISA-L's bytes";
            EXPECT_EQ(ways[way].second, ways[0].second) << "ISA-L's reads and causes";
        }
    }
}

struct Damage {
    const char *what;
    int64_t sizeChange; // to the declared size
    uint32_t crcChange;
    bool flipByte;
    bool crcOfDeclared; // the CRC of the declared bytes only
    bool cutShort;      // the stream stops halfway, where the entry's bytes end
};

// Each damage, read each way: whole in order, in one read, and only its
// last bytes after a jump: the read that reaches the end fails with EIO;
// undamaged, every way reads.
TEST(ZipReader, AnEntryThatDoesNotCheckOutNeverReadsToItsEnd) {
    const Damage damages[] = {
        {"no damage", 0, 0, false, false, false},
        {"wrong CRC", 0, 1, false, false, false},
        {"inflates past its declared size", -1, 0, false, false, false},
        {"inflates past its declared size, whose CRC it carries", -1, 0, false, true, false},
        {"inflates short of its declared size", 1, 0, false, false, false},
        {"a changed byte in the stream", 0, 0, true, false, false},
        {"its stream cut short", 0, 0, false, false, true},
    };
    for (uint16_t method : {zipfs::kDeflated, zipfs::kStored}) {
        for (const Damage &d : damages) {
            if (method == zipfs::kStored && (d.sizeChange != 0 || d.cutShort)) {
                continue; // the directory refuses a stored entry whose sizes differ
            }
            SCOPED_TRACE(std::string(d.what) + (method == zipfs::kStored ? ", stored" : ", deflated"));
            Stream s = deflated(700000);
            if (method == zipfs::kStored) {
                s.archive = s.bytes;
                s.entry.packed = s.bytes.size();
                s.entry.method = zipfs::kStored;
            }
            s.entry.size = static_cast<uint64_t>(static_cast<int64_t>(s.entry.size) + d.sizeChange);
            s.entry.crc += d.crcChange;
            if (d.crcOfDeclared) {
                s.entry.crc = ziptest::crcOf(s.bytes.substr(0, static_cast<size_t>(s.entry.size)));
            }
            const bool good = d.sizeChange == 0 && d.crcChange == 0 && !d.flipByte && !d.cutShort;
            if (d.flipByte) {
                s.archive[s.archive.size() / 2] ^= 0x20;
            }
            if (d.cutShort) {
                s.archive.resize(s.archive.size() / 2);
                s.entry.packed = s.archive.size();
            }
            zipfs::MemorySource source(s.archive.data(), s.archive.size());
            for (int way = 0; way < 3; ++way) {
                SCOPED_TRACE("way " + std::to_string(way));
                zipfs::Reader reader(source, s.entry, 0);
                std::string out(static_cast<size_t>(s.entry.size), '\0');
                int cause = 0;
                size_t total = 0;
                if (way == 0) {
                    size_t got;
                    while (total < out.size() &&
                           (got = reader.read(total, &out[total], std::min<size_t>(4096, out.size() - total), cause)) >
                               0) {
                        total += got;
                    }
                } else if (way == 1) {
                    total = reader.read(0, &out[0], out.size(), cause);
                } else {
                    total = reader.read(out.size() - 10, &out[0], 10, cause);
                }
                if (good) {
                    EXPECT_EQ(cause, 0);
                    EXPECT_EQ(total, way == 2 ? 10 : out.size());
                    EXPECT_TRUE(out.compare(0, total, s.bytes, way == 2 ? out.size() - 10 : 0, total) == 0);
                } else {
                    EXPECT_EQ(cause, EIO);
                    EXPECT_LT(total, way == 2 ? 10 : out.size());
                }
            }
        }
    }
}

// --- the pair's own behaviour --------------------------------------------

// What a listing gave: "name:size" for a file, "name/" for a folder,
// "name!cause" for one that never opens (zipfsListArchiveAll, all set), or
// "error N".
std::vector<std::string> zipList(const char *folder, zipfsArchive *archive = nullptr, bool all = false) {
    std::vector<std::string> names;
    const zipfsListFn add = [](void *context, const char *name, int32_t isFolder, int64_t size) -> int {
        auto *out = static_cast<std::vector<std::string> *>(context);
        out->push_back(isFolder < 0    ? std::string(name) + "!" + std::to_string(size)
                       : isFolder != 0 ? std::string(name) + "/"
                                       : std::string(name) + ":" + std::to_string(size));
        return out->size() == 100 ? 1 : 0;
    };
    const int rc = archive == nullptr ? zipfsList(folder, add, &names)
                   : all              ? zipfsListArchiveAll(archive, folder, add, &names)
                                      : zipfsListArchive(archive, folder, add, &names);
    if (rc != 0) {
        names = {"error " + std::to_string(errno)};
    }
    return names;
}

ziptest::Item itemOf(const std::string &name, const std::string &bytes) {
    ziptest::Item item;
    item.name = name;
    item.bytes = bytes;
    return item;
}

// Listing and status merge the mounts as an open finds names: each name
// once, the archive mounted last deciding what it is and its size, and a
// mount point's folders appearing above it.
TEST_F(Zip, ListingAndStatusMergeTheMountsAsAnOpenFindsNames) {
    using List = std::vector<std::string>;
    ASSERT_EQ(mountBytes("base.zip", ziptest::build({itemOf("levels/a.txt", "aaa"), itemOf("levels/b.txt", "bbbbb"),
                                                     itemOf("levels/deep/c.txt", "c"), itemOf("readme", "r"),
                                                     itemOf("clash", "file in base")})),
              0);
    ASSERT_EQ(mountBytes("patch.zip", ziptest::build({itemOf("levels/a.txt", "patched a!"),
                                                      itemOf("levels/new.txt", "n"), itemOf("clash/x", "x")})),
              0);
    ASSERT_EQ(mountBytes("mods.zip", ziptest::build({itemOf("x.txt", "xx")}), "mods/extra"), 0);
    EXPECT_EQ(zipList(""), (List{"clash/", "levels/", "mods/", "readme:1"}));
    EXPECT_EQ(zipList("levels"), (List{"a.txt:10", "b.txt:5", "deep/", "new.txt:1"}));
    EXPECT_EQ(zipList("levels/"), zipList("levels"));
    EXPECT_EQ(zipList("mods"), (List{"extra/"}));
    EXPECT_EQ(zipList("mods/extra"), (List{"x.txt:2"}));
    EXPECT_EQ(zipList("clash"), (List{"x:1"})) << "the folder of the archive mounted last";
    EXPECT_EQ(zipList("readme"), (List{"error " + std::to_string(ENOTDIR)}));
    EXPECT_EQ(zipList("nope"), (List{"error " + std::to_string(ENOENT)}));
    EXPECT_EQ(zipList("lev"), (List{"error " + std::to_string(ENOENT)}));
    const struct {
        const char *path;
        int rc; // -1: the cause below
        int32_t folder;
        int64_t size;
        int cause;
    } stats[] = {
        {"levels/a.txt", 0, 0, 10, 0}, {"levels/b.txt", 0, 0, 5, 0}, {"levels", 0, 1, 0, 0}, {"", 0, 1, 0, 0},
        {"mods", 0, 1, 0, 0},          {"mods/extra/", 0, 1, 0, 0},  {"clash", 0, 1, 0, 0},  {"readme/", -1, 0, 0, ENOTDIR},
        {"nope", -1, 0, 0, ENOENT},    {"mod", -1, 0, 0, ENOENT},
    };
    for (const auto &t : stats) {
        SCOPED_TRACE(t.path);
        int32_t folder = -1;
        int64_t size = -1;
        errno = 0;
        ASSERT_EQ(zipfsStat(t.path, &folder, &size), t.rc);
        if (t.rc == 0) {
            EXPECT_EQ(folder, t.folder);
            EXPECT_EQ(size, t.size);
        } else {
            EXPECT_EQ(errno, t.cause);
        }
    }
    // A callback that stops the listing stops it.
    int calls = 0;
    ASSERT_EQ(zipfsList("levels", [](void *c, const char *, int32_t, int64_t) -> int { return ++*static_cast<int *>(c); }, &calls), 0);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(zipfsUnmount("patch.zip"), 0);
    EXPECT_EQ(zipList("levels"), (List{"a.txt:3", "b.txt:5", "deep/"}));
    // A directory in no order lists in byte order; a folder entry with
    // nothing beneath it lists as empty.
    ASSERT_EQ(mountBytes("order.zip",
                         ziptest::build({itemOf("b", "bb"), itemOf("a", "a"), itemOf("empty/", ""), itemOf("c", "ccc")}),
                         "order"),
              0);
    EXPECT_EQ(zipList("order"), (List{"a:1", "b:2", "c:3", "empty/"}));
    EXPECT_EQ(zipList("order/empty"), (List{}));
    zipfsArchive *alone = zipfsOpen("order.zip", memfsStubCreate, memfsStubDelete);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(zipList("", alone), (List{"a:1", "b:2", "c:3", "empty/"})) << "the archive alone, in its own order";
    EXPECT_EQ(zipList("empty", alone), (List{}));
    zipfsClose(alone);
}

// An entry the directory shows will never open (encrypted, a method no
// build reads, a symbolic link, sizes that cannot hold) answers an open and
// a status with the same cause, is left out of listings, and hides the
// readable copy of an archive mounted before it, as it does from an open.
TEST_F(Zip, AnEntryThatNeverOpensIsNotListedAndItsStatusSaysWhy) {
    using List = std::vector<std::string>;
    Item locked = named("locked.txt", "secret", 0);
    locked.flags = 1;
    Item link = named("link", "../../etc/passwd", 0);
    link.external = 0120777u << 16;
    std::string archive = ziptest::build({named("ok.txt", "fine"), locked, named("ppmd.txt", "other", 0), link,
                                          named("sizes.txt", "stored", 0)});
    // PPMd (98) in ppmd.txt's central header; sizes.txt stores 6 bytes for 7.
    archive[archive.rfind("ppmd.txt") - 46 + 10] = 98;
    const size_t sizes = archive.rfind("sizes.txt") - 46;
    archive[sizes + 24] = 7;
    const struct {
        const char *name;
        int cause;
    } refused[] = {{"locked.txt", ENOTSUP}, {"ppmd.txt", ENOTSUP}, {"link", ELOOP}, {"sizes.txt", EBADMSG}};
    ASSERT_EQ(mountBytes("old.zip", ziptest::build({itemOf("locked.txt", "readable"), itemOf("ppmd.txt", "readable"),
                                                    itemOf("link", "readable"), itemOf("sizes.txt", "readable"),
                                                    itemOf("older.txt", "o")})),
              0);
    ASSERT_EQ(mountBytes("new.zip", archive), 0);
    EXPECT_EQ(zipList(""), (List{"ok.txt:4", "older.txt:1"}));
    zipfsArchive *alone = zipfsOpen("new.zip", memfsStubCreate, memfsStubDelete);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(zipList("", alone), (List{"ok.txt:4"}));
    EXPECT_EQ(zipList("", alone, true),
              (List{"link!" + std::to_string(ELOOP), "locked.txt!" + std::to_string(ENOTSUP), "ok.txt:4",
                    "ppmd.txt!" + std::to_string(ENOTSUP), "sizes.txt!" + std::to_string(EBADMSG)}));
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        for (const bool mounted : {true, false}) {
            int32_t folder = -1;
            errno = 0;
            EXPECT_EQ(mounted ? zipfsStat(r.name, &folder, nullptr) : zipfsStatArchive(alone, r.name, &folder, nullptr),
                      -1);
            EXPECT_EQ(errno, r.cause) << std::strerror(errno);
            errno = 0;
            zelStub *s = mounted ? zipfsStubCreate(r.name, 0) : zipfsOpenEntry(alone, r.name, 0);
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(errno, r.cause) << std::strerror(errno);
            zipfsStubDelete(s);
        }
    }
    zipfsClose(alone);
}

// An archive opened alone serves, lists and states its own names, and
// stays open for the stubs on it after it is closed.
namespace {

// Every name beneath folder, walked by listings: how many, or -1 when a
// listing fails.
long countDown(const std::string &folder) {
    std::vector<std::pair<std::string, bool>> seen;
    if (zipfsList(
            folder.c_str(),
            [](void *context, const char *name, int32_t isFolder, int64_t) -> int {
                static_cast<std::vector<std::pair<std::string, bool>> *>(context)->emplace_back(name, isFolder != 0);
                return 0;
            },
            &seen) != 0) {
        return -1;
    }
    long count = static_cast<long>(seen.size());
    for (const auto &entry : seen) {
        if (entry.second) {
            const long below = countDown(folder.empty() ? entry.first : folder + "/" + entry.first);
            if (below < 0) {
                return -1;
            }
            count += below;
        }
    }
    return count;
}

std::string bounded;      // the archive the body mounts
long boundedNames = 0;     // the names its listings must give, each once

// Mounts `bounded`, fails its first listing for memory, then lists it all:
// 0 when every listing gives each name once, 1 when the mount fails, 2
// when the failed listing did not fail, 3 when the listing after it is
// wrong.
int mountAndListBounded() {
    if (memfsPut("bounded.zip", bounded.data(), static_cast<int32_t>(bounded.size())) != 0 ||
        zipfsMount("bounded.zip", memfsStubCreate, memfsStubDelete, "") != 0) {
        return 1;
    }
    if (!zeltest::instrumentedAllocator() && zeltest::tightenAddressLimit(uint64_t{1} << 20)) {
        const long starved = countDown("");
        zeltest::tightenAddressLimit(UINT64_MAX);
        if (starved >= 0 && starved != boundedNames) {
            return 2;
        }
    }
    const int result = countDown("") == boundedNames ? 0 : 3;
    zipfsUnmountAll(); // where the body runs in the test's own process
    memfsRemove("bounded.zip");
    return result;
}

} // namespace

// A mount with its listing index stays within the bound zipfs.h states (16
// times the directory's size and 1 MiB, and the directory once more while
// it mounts), whatever the names' shape; a listing that runs out of memory
// leaves no half index behind for the next one.
TEST_F(Zip, AMountAndItsListingsStayWithinTheirBound) {
    const struct {
        const char *what;
        std::string (*name)(int);
    } shapes[] = {
        {"three folders of its own for every name, near the names' budget",
         [](int i) { return std::to_string(i) + "/a/b/c"; }},
        {"a folder of its own for every name", [](int i) { return std::to_string(i) + "/a"; }},
        {"long names in long folders",
         [](int i) { return std::string(200, 'x') + std::to_string(i) + "/" + std::string(100, 'y'); }},
        {"many names in few folders", [](int i) { return "f" + std::to_string(i % 50) + "/" + std::to_string(i); }},
    };
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.what);
        std::vector<Item> items(40000);
        std::set<std::string> names;
        for (int i = 0; i < static_cast<int>(items.size()); ++i) {
            items[static_cast<size_t>(i)] = named(shape.name(i), "", 0);
            std::string name = shape.name(i);
            for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
                names.insert(name.substr(0, slash));
            }
            names.insert(name);
        }
        ziptest::Layout layout;
        bounded = ziptest::build(items, Options(), &layout);
        boundedNames = static_cast<long>(names.size());
        const uint64_t directory = layout.end - layout.central;
        // Held to the bound itself, where no tool adds bytes of its own.
        const uint64_t bound = 17 * directory + (uint64_t{1} << 20);
        const int result =
            zeltest::underAddressLimit(zeltest::instrumentedAllocator() ? 8 * bound : bound, mountAndListBounded);
        EXPECT_NE(result, -2) << "died of the memory it asked for";
        if (result >= 0) {
            EXPECT_EQ(result, 0);
        }
    }
    bounded.clear();
}

namespace {

// Names of 16 bytes that libstdc++'s std::hash maps to one value, 64-bit or
// 32-bit: each of its steps can be run backwards, so the last block of a
// name is solved for; a block with a NUL or a '/' is passed over. Empty
// where std::hash is not that one.
std::vector<std::string> oneHashNames(size_t count) {
    std::vector<std::string> names;
    auto inverse = [](uint64_t m) {
        uint64_t x = m; // Newton's iteration, each doubling the bits right
        for (int i = 0; i < 6; ++i) {
            x *= 2 - m * x;
        }
        return x;
    };
    auto block = [](const std::string &text, size_t at, size_t width) {
        uint64_t v = 0;
        for (size_t b = width; b-- > 0;) {
            v = v << 8 | static_cast<unsigned char>(text[at + b]);
        }
        return v;
    };
    const uint64_t seed = 0xc70f6907u, target = 0x5eed5eed5eed5eedULL;
    const size_t width = sizeof(size_t); // the block the hash mixes
    for (uint64_t n = 0; names.size() < count; ++n) {
        char head[17];
        std::snprintf(head, sizeof head, "%016llx", static_cast<unsigned long long>(n));
        std::string name(head + 16 - (16 - width), 16 - width);
        uint64_t last = 0;
        if (width == 8) {
            const uint64_t mul = 0xc6a4a7935bd1e995ULL, inv = inverse(mul);
            auto mix = [](uint64_t v) { return v ^ (v >> 47); };
            const uint64_t h0 = seed ^ (16 * mul);
            const uint64_t h1 = (h0 ^ (mix(block(name, 0, 8) * mul) * mul)) * mul;
            last = mix((target ^ h1) * inv) * inv; // mix undoes itself
        } else {
            const uint32_t m = 0x5bd1e995u, inv = static_cast<uint32_t>(inverse(m));
            uint32_t h = static_cast<uint32_t>(seed) ^ 16u;
            for (size_t at = 0; at < 12; at += 4) {
                uint32_t k = static_cast<uint32_t>(block(name, at, 4)) * m;
                k = (k ^ (k >> 24)) * m;
                h = h * m ^ k;
            }
            uint32_t k = (static_cast<uint32_t>(target) ^ h * m) * inv;
            last = (k ^ (k >> 24)) * inv;
        }
        std::string tail;
        for (size_t b = 0; b < width; ++b) {
            tail.push_back(static_cast<char>(last >> (8 * b) & 0xFF));
        }
        if (tail.find('\0') != std::string::npos || tail.find('/') != std::string::npos) {
            continue;
        }
        names.push_back(name + tail);
    }
    const size_t first = std::hash<std::string>()(names[0]);
    for (const std::string &name : names) {
        if (std::hash<std::string>()(name) != first) {
            return {};
        }
    }
    return names;
}

// Names an archive chose to share one hash value under std::hash mount and
// are looked up as fast as ordinary names, within twice their time.
TEST_F(Zip, NamesMadeToShareAHashCostNoMoreThanOrdinaryOnes) {
    const size_t count = 65000;
    const std::vector<std::string> aimed = oneHashNames(count);
    if (aimed.empty()) {
        GTEST_SKIP() << "this C++ library's std::hash is not the one these names are aimed at";
    }
    std::vector<Item> colliding, ordinary;
    for (size_t i = 0; i < count; ++i) {
        Item item = named(aimed[i], "", 0);
        item.utf8 = true;
        colliding.push_back(item);
        char plain[17];
        std::snprintf(plain, sizeof plain, "n%015zu", i);
        item.name = plain;
        ordinary.push_back(item);
    }
    // A mount and a status of each name, in seconds; the best of five
    // rounds, each measuring both, so that a machine busy for a while
    // slows both alike.
    const std::string plainBytes = ziptest::build(ordinary), aimedBytes = ziptest::build(colliding);
    auto cost = [](const std::string &name, const std::string &bytes, const std::vector<Item> &items) {
        const auto start = std::chrono::steady_clock::now();
        if (mountBytes(name, bytes) != 0) {
            return -1.0;
        }
        for (const Item &item : items) {
            if (zipfsStat(item.name.c_str(), nullptr, nullptr) != 0) {
                return -1.0;
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        zipfsUnmountAll();
        return took;
    };
    double plain = 1e9, aimedAt = 1e9;
    for (int round = 0; round < 5; ++round) {
        plain = std::min(plain, cost("ordinary.zip", plainBytes, ordinary));
        aimedAt = std::min(aimedAt, cost("aimed.zip", aimedBytes, colliding));
    }
    ASSERT_GT(plain, 0.0);
    ASSERT_GT(aimedAt, 0.0);
    EXPECT_LE(aimedAt, 2 * plain + 0.01) << "ordinary names: " << plain << " s, names aimed at one hash: " << aimedAt;
}

// 10,000 stubs on one small deflated entry at once, each read to its end:
// 0 when all open and read right, 1 when one does not.
int manySmallStubs() {
    std::vector<zelStub *> stubs;
    int result = 0;
    for (int i = 0; i < 10000 && result == 0; ++i) {
        zelStub *s = zipfsStubCreate("six", 0);
        if (s == nullptr) {
            result = 1;
            break;
        }
        stubs.push_back(s);
        result = zel::readAll(s) == "sixsix" ? 0 : 1;
    }
    for (zelStub *s : stubs) {
        zipfsStubDelete(s);
    }
    return result;
}

} // namespace

// What zipfs.h says a stub holds: a small entry's stub holds little more
// than its entry, the inflater's state only while it inflates.
TEST_F(Zip, AStubOnASmallEntryHoldsLittleMoreThanTheEntry) {
    ASSERT_EQ(mountBytes("small.zip", ziptest::build({named("six", "sixsix")})), 0);
    const int result = zeltest::underAddressLimit(uint64_t{48} << 20, manySmallStubs);
    EXPECT_NE(result, -2) << "died of the memory it asked for";
    EXPECT_EQ(result == -1 ? manySmallStubs() : result, 0);
}

TEST_F(Zip, AnArchiveOpenedAloneServesItsOwnNames) {
    using List = std::vector<std::string>;
    const std::string big = sample(300000, 3);
    const std::string bytes = ziptest::build({itemOf("dir/big.bin", big), itemOf("top.txt", "top")});
    ASSERT_EQ(memfsPut("alone.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    zipfsArchive *archive = zipfsOpen("alone.zip", memfsStubCreate, memfsStubDelete);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(zipList("", archive), (List{"dir/", "top.txt:3"}));
    EXPECT_EQ(zipList("dir", archive), (List{"big.bin:300000"}));
    EXPECT_EQ(zipList("dir/", archive), zipList("dir", archive)) << "a trailing '/' is ignored";
    EXPECT_EQ(zipList("top.txt", archive), (List{"error " + std::to_string(ENOTDIR)}));
    int32_t folder = -1;
    int64_t size = -1;
    ASSERT_EQ(zipfsStatArchive(archive, "dir/big.bin", &folder, &size), 0);
    EXPECT_EQ(folder, 0);
    EXPECT_EQ(size, 300000);
    ASSERT_EQ(zipfsStatArchive(archive, "dir/", &folder, &size), 0);
    EXPECT_EQ(folder, 1);
    errno = 0;
    EXPECT_EQ(zipfsStatArchive(archive, "top.txt/", &folder, &size), -1) << "a file is not a folder";
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    EXPECT_EQ(zipfsStubCreate("top.txt", 0), nullptr) << "not mounted";
    EXPECT_EQ(errno, ENOENT);
    for (int32_t code = 1; code <= 5; ++code) {
        SCOPED_TRACE(code);
        errno = 0;
        EXPECT_EQ(zipfsOpenEntry(archive, "top.txt", code), nullptr);
        EXPECT_EQ(errno, EACCES);
    }
    zelStub *s = zipfsOpenEntry(archive, "dir/big.bin", 0);
    ASSERT_NE(s, nullptr);
    zipfsClose(archive);
    EXPECT_TRUE(zel::readAll(s) == big);
    zipfsStubDelete(s);
    errno = 0;
    EXPECT_EQ(zipfsOpen("missing.zip", memfsStubCreate, memfsStubDelete), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Zip, TheLastMountWinsAndUnmountingLeavesOpenStubsReading) {
    Item older, newer, only;
    older.name = newer.name = "shared.txt";
    older.bytes = "older";
    newer.bytes = "newer";
    only.name = "only-older.txt";
    only.bytes = sample(200000, 7);
    ASSERT_EQ(mountBytes("old.zip", ziptest::build({older, only})), 0);
    ASSERT_EQ(mountBytes("new.zip", ziptest::build({newer})), 0);
    zelStub *s = zipfsStubCreate("shared.txt", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zel::readAll(s), "newer");
    zipfsStubDelete(s);
    zelStub *kept = zipfsStubCreate("only-older.txt", 0);
    ASSERT_NE(kept, nullptr);
    char first[10];
    ASSERT_EQ(kept->read(kept->handle, first, sizeof first), 10);
    // The archive's bytes go too: the open stub must not need them again.
    ASSERT_EQ(zipfsUnmount("old.zip"), 0);
    memfsRemove("old.zip");
    EXPECT_EQ(zipfsStubCreate("only-older.txt", 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(std::string(first, 10) + zel::readAll(kept) == only.bytes);
    zipfsStubDelete(kept);
    ASSERT_EQ(zipfsUnmount("new.zip"), 0);
    EXPECT_EQ(zipfsStubCreate("shared.txt", 0), nullptr);
}

TEST_F(Zip, AnArchiveInsideAnArchiveMountsThroughThisPair) {
    Item inner;
    inner.name = "deep/file.txt";
    inner.bytes = sample(100000, 8);
    for (uint16_t method : {zipfs::kStored, zipfs::kDeflated}) {
        Item outer;
        outer.name = "inner.zip";
        outer.bytes = ziptest::build({inner});
        outer.method = method;
        ASSERT_EQ(mountBytes("outer.zip", ziptest::build({outer}), "outer"), 0);
        EXPECT_EQ(zipfsMount("outer/inner.zip", zipfsStubCreate, zipfsStubDelete, "nested"), 0);
        zelStub *s = zipfsStubCreate("nested/deep/file.txt", 0);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(zel::readAll(s) == inner.bytes);
        zipfsStubDelete(s);
        zipfsUnmountAll();
    }
}

// Opening an entry reads its local header and nothing else of the archive,
// however many entries the archive holds.
TEST_F(Zip, OpeningAnEntryReadsOnlyItsLocalHeader) {
    std::vector<Item> items(10000);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].name = "d" + std::to_string(i % 50) + "/f" + std::to_string(i);
        items[i].bytes = std::to_string(i);
        items[i].method = 0;
    }
    ASSERT_EQ(mountThroughFaults("big.zip", ziptest::build(items)), 0);
    for (const char *name : {"d0/f0", "d49/f9999", "d7/f5007"}) {
        faultsReset();
        zelStub *s = zipfsStubCreate(name, 0);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(faultsCount(FAULTS_READ), 1) << name;
        EXPECT_LE(faultsCount(FAULTS_SEEK), 1) << name;
        zipfsStubDelete(s);
    }
    faultsReset();
    EXPECT_EQ(zipfsStubCreate("d3/missing", 0), nullptr);
    EXPECT_EQ(faultsCount(FAULTS_READ) + faultsCount(FAULTS_SEEK), 0) << "a missing name reads nothing";
}

// A stub opened after another read an entry through reads near its end
// without inflating it from the start again: a few reads of the archive.
TEST_F(Zip, ALaterStubResumesFromTheCheckpointsOfEarlierOnes) {
    Item item;
    item.name = "big.txt";
    item.bytes = sample(3u << 20, 13);
    ASSERT_EQ(mountThroughFaults("c.zip", ziptest::build({item})), 0);
    zelStub *first = zipfsStubCreate("big.txt", 0);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(zel::readAll(first) == item.bytes);
    zipfsStubDelete(first);
    faultsReset();
    zelStub *later = zipfsStubCreate("big.txt", 0);
    ASSERT_NE(later, nullptr);
    char tail[4096];
    ASSERT_EQ(later->seek(later->handle, -4096, SEEK_END), 0);
    ASSERT_EQ(later->read(later->handle, tail, sizeof tail), 4096);
    EXPECT_EQ(std::memcmp(tail, item.bytes.data() + item.bytes.size() - 4096, 4096), 0);
    // Its local header and the input from one checkpoint on, not the
    // megabyte the entry stores.
    EXPECT_LE(faultsCount(FAULTS_READ), 4);
    zipfsStubDelete(later);
}

// The archive's stubs, counted while they live: an entry's stub that kept
// its state past its delete would keep the archive, and so its stub, open.
int countedLive = 0;
zelStub *ZEL_CALL countedCreate(const char *path, int32_t code) {
    zelStub *s = memfsStubCreate(path, code);
    countedLive += s != nullptr ? 1 : 0;
    return s;
}
void ZEL_CALL countedDelete(zelStub *s) {
    countedLive -= s != nullptr ? 1 : 0;
    memfsStubDelete(s);
}

TEST_F(Zip, AnEntrysStubGivesBackAllItHoldsAndUnmountClosesTheArchive) {
    std::vector<Item> items(2);
    items[0].name = "deflated";
    items[0].bytes = sample(200000, 8);
    items[1].name = "stored";
    items[1].bytes = sample(70000, 9);
    items[1].method = 0;
    const std::string archive = ziptest::build(items);
    ASSERT_EQ(memfsPut("counted.zip", archive.data(), static_cast<int32_t>(archive.size())), 0);
    EXPECT_EQ(zipfsMount("counted.zip", countedCreate, countedDelete, ""), 0);
    EXPECT_EQ(countedLive, 1) << "one stub on the archive, whatever is opened";
    for (int round = 0; round < 3; ++round) {
        for (const Item &item : items) {
            zelStub *s = zipfsStubCreate(item.name.c_str(), 0);
            ASSERT_NE(s, nullptr);
            char some[5000];
            EXPECT_EQ(s->read(s->handle, some, sizeof some), static_cast<int32_t>(sizeof some));
            zipfsStubDelete(s);
        }
    }
    EXPECT_EQ(countedLive, 1);
    ASSERT_EQ(zipfsUnmount("counted.zip"), 0);
    EXPECT_EQ(countedLive, 0) << "the archive stayed open after its unmount: an entry's state outlived its stub";
}

// Mount points: the last mount of a name goes first; a mount point is no
// prefix of other names; a file entry wins over a folder its name implies.
TEST_F(Zip, MountPointsAndNamesAreExact) {
    const Item a = named("a.txt", "from a");
    const Item ga = named("ga", "ga at the root");
    const Item sub = named("a.txt", "in sub");
    const Item nested = named("a/b", "under a");
    const Item file = named("a", "a file");
    ASSERT_EQ(mountBytes("a.zip", ziptest::build({a}), "x"), 0);
    EXPECT_EQ(zipfsMount("a.zip", memfsStubCreate, memfsStubDelete, "y"), 0);
    ASSERT_EQ(mountBytes("ga.zip", ziptest::build({ga})), 0);
    ASSERT_EQ(mountBytes("game.zip", ziptest::build({a}), "game"), 0);
    ASSERT_EQ(mountBytes("sub.zip", ziptest::build({sub}), "pack/sub"), 0);
    ASSERT_EQ(mountBytes("both.zip", ziptest::build({nested, file}), "both"), 0);
    ASSERT_EQ(zipfsUnmount("a.zip"), 0);
    // Beneath a file a name is ENOTDIR, as beneath a file of a folder; an
    // archive mounted earlier with a folder there still serves its names.
    ASSERT_EQ(mountBytes("older.zip", ziptest::build({named("s/x", "older x")}), "over"), 0);
    ASSERT_EQ(mountBytes("newer.zip", ziptest::build({named("s", "newer s")}), "over"), 0);
    const Open opens[] = {
        {"x/a.txt", 0, "from a"},          {"y/a.txt", ENOENT, ""},      {"ga", 0, "ga at the root"},
        {"game/a.txt", 0, "from a"},       {"pack/sub/a.txt", 0, "in sub"}, {"pack/subXa.txt", ENOENT, ""},
        {"both/a", 0, "a file"},           {"both/a/b", 0, "under a"},    {"both/a/c", ENOTDIR, ""},
        {"both/a/c/d", ENOTDIR, ""},       {"ga/x", ENOTDIR, ""},         {"ga/", ENOTDIR, ""},
        {"over/s/x", 0, "older x"},        {"over/s/y", ENOTDIR, ""},      {"over/s", 0, "newer s"},
    };
    zipfsArchive *alone = zipfsOpen("both.zip", memfsStubCreate, memfsStubDelete);
    ASSERT_NE(alone, nullptr);
    for (const Open &open : opens) {
        SCOPED_TRACE(open.name);
        errno = 0;
        zelStub *s = zipfsStubCreate(open.name.c_str(), 0);
        if (open.cause != 0) {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(errno, open.cause);
        } else {
            EXPECT_TRUE(s != nullptr && zel::readAll(s) == open.bytes) << std::strerror(errno);
        }
        zipfsStubDelete(s);
        errno = 0;
        const int stat = zipfsStat(open.name.c_str(), nullptr, nullptr);
        EXPECT_EQ(stat == 0 ? 0 : errno, open.cause) << "status";
        if (open.name.compare(0, 5, "both/") == 0) { // the archive alone answers alike
            const std::string inside = open.name.substr(5);
            errno = 0;
            EXPECT_EQ(zipfsStatArchive(alone, inside.c_str(), nullptr, nullptr) == 0 ? 0 : errno, open.cause);
            errno = 0;
            zelStub *entry = zipfsOpenEntry(alone, inside.c_str(), 0);
            EXPECT_EQ(entry != nullptr ? 0 : errno, open.cause);
            zipfsStubDelete(entry);
        }
    }
    errno = 0;
    EXPECT_EQ(zipfsListArchive(alone, "a/c", [](void *, const char *, int32_t, int64_t) { return 0; }, nullptr), -1);
    EXPECT_EQ(errno, ENOTDIR) << "a listing beneath a file";
    // Beneath a file, however deep: a few lookups, not one for each level
    // (200,000 levels of those would not end within the test's time).
    std::string deep = "ga";
    for (int level = 0; level < 200000; ++level) {
        deep += "/a";
    }
    const auto started = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(zipfsStubCreate(deep.c_str(), 0), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
    zipfsClose(alone);
}

TEST_F(Zip, DeleteLeavesRecordsNotItsOwnAlone) {
    Item item;
    item.name = "f";
    item.bytes = "bytes";
    ASSERT_EQ(mountBytes("a.zip", ziptest::build({item})), 0);
    zelStub *s = zipfsStubCreate("f", 0);
    ASSERT_NE(s, nullptr);
    zelStub copy = *s;
    zipfsStubDelete(&copy); // a copy: not the record the pair made
    zipfsStubDelete(nullptr);
    zelStub *memory = memfsStubCreate("other", 1);
    ASSERT_NE(memory, nullptr);
    zipfsStubDelete(memory);
    memfsStubDelete(memory);
    EXPECT_EQ(zel::readAll(s), "bytes");
    zipfsStubDelete(s);
}

// Every fault of the archive's own pair: the sweep strikes each read, seek
// and tell of it in turn; each run either reads every entry back exactly
// or reports the failure, with a cause.
struct SweepRun {
    std::vector<Item> items;
    int wrong = 0;
    int silent = 0;
};

int sweepRun(void *context) {
    SweepRun &run = *static_cast<SweepRun *>(context);
    zipfsUnmountAll();
    errno = 0;
    if (zipfsMount("s.zip", faultsStubCreate, faultsStubDelete, "") != 0) {
        return errno != 0 ? -1 : (++run.silent, -1);
    }
    int result = 0;
    for (const Item &item : run.items) {
        zelStub *s = zipfsStubCreate(item.name.c_str(), 0);
        if (s == nullptr) {
            result = -1;
            continue;
        }
        errno = 0;
        // Read back with a jump behind, as a host that seeks would.
        char head[100];
        const int32_t got = s->read(s->handle, head, sizeof head);
        std::string out;
        if (got == static_cast<int32_t>(sizeof head) && s->seek(s->handle, 0, SEEK_SET) == 0) {
            out = zel::readAll(s);
        }
        const bool atEnd = s->eof(s->handle) != 0;
        if (!atEnd) {
            result = -1;
            if (errno == 0) {
                ++run.silent;
            }
        } else if (out != item.bytes) {
            ++run.wrong;
        }
        zipfsStubDelete(s);
    }
    zipfsUnmountAll();
    return result;
}

void sweepReport(const faultsPoint * /*point*/, int /*result*/, void * /*context*/) {}

TEST_F(Zip, EveryFaultOfTheArchivesPairIsReportedOrHarmless) {
    SweepRun run;
    run.items.resize(2);
    run.items[0].name = "deflated";
    run.items[0].bytes = sample(400000, 10);
    run.items[1].name = "stored";
    run.items[1].bytes = sample(1000, 11);
    run.items[1].method = 0;
    const std::string archive = ziptest::build(run.items);
    ASSERT_EQ(memfsPut("s.zip", archive.data(), static_cast<int32_t>(archive.size())), 0);
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    const int32_t points = faultsSweep(sweepRun, sweepReport, &run);
    EXPECT_GT(points, 20);
    EXPECT_EQ(run.wrong, 0) << "runs that read other bytes as a whole entry";
    EXPECT_EQ(run.silent, 0) << "failures without a cause";
}

// Several threads open and read entries while another mounts and unmounts
// a second archive over and over, and now and then unmounts everything and
// mounts the first again: creates in between find nothing, open stubs read
// on.
// The first opens of one entry of a fresh mount, on several threads at the
// same moment: each makes the archive's table of indexes and the entry's
// index, which must be made once, under its lock. Meant for ThreadSanitizer.
TEST_F(Zip, FirstOpensOfOneEntryAtTheSameMoment) {
    Item item;
    item.name = "shared";
    item.bytes = sample(400000, 31);
    const std::string archive = ziptest::build({item});
    ASSERT_EQ(memfsPut("fresh.zip", archive.data(), static_cast<int32_t>(archive.size())), 0);
    constexpr int kThreads = 4;
    std::atomic<int> bad{0};
    for (int round = 0; round < 40; ++round) {
        EXPECT_EQ(zipfsMount("fresh.zip", memfsStubCreate, memfsStubDelete, ""), 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                zelStub *s = zipfsStubCreate("shared", 0);
                std::string head(300000, '\0');
                if (s == nullptr || s->read(s->handle, &head[0], 300000) != 300000 ||
                    item.bytes.compare(0, head.size(), head) != 0) {
                    ++bad;
                }
                zipfsStubDelete(s);
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        zipfsUnmountAll();
    }
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(Zip, ThreadsOpenAndReadWhileArchivesComeAndGo) {
    std::vector<Item> items(4);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].name = "file" + std::to_string(i);
        items[i].bytes = sample(50000 + 30000 * i, static_cast<unsigned>(20 + i));
        items[i].method = i % 2 == 0 ? zipfs::kDeflated : zipfs::kStored;
    }
    ASSERT_EQ(mountBytes("main.zip", ziptest::build(items)), 0);
    Item other;
    other.name = "other";
    other.bytes = "other";
    const std::string second = ziptest::build({other});
    ASSERT_EQ(memfsPut("second.zip", second.data(), static_cast<int32_t>(second.size())), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> everything{0}; // times all was unmounted
    std::thread churn([&] {
        for (unsigned i = 0; !stop; ++i) {
            if (i % 16 == 15) {
                zipfsUnmountAll();
                ++everything;
                if (zipfsMount("main.zip", memfsStubCreate, memfsStubDelete, "") != 0) {
                    ++bad;
                }
            } else if (zipfsMount("second.zip", memfsStubCreate, memfsStubDelete, "") != 0 ||
                       zipfsUnmount("second.zip") != 0) {
                ++bad;
            }
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Several threads on one entry at once too, sharing its index.
            std::mt19937 random(static_cast<unsigned>(t));
            // At least 20 rounds, and on until everything was unmounted
            // three times; bounded, as a scheduler that starves the churn
            // (valgrind runs one thread at a time) would keep them going.
            for (int round = 0; round < 20 || (everything < 3 && round < 60);) {
                const Item &item = items[static_cast<size_t>(t + round) % items.size()];
                zelStub *s = zipfsStubCreate(item.name.c_str(), 0);
                if (s == nullptr) {
                    if (errno != ENOENT) {
                        ++bad;
                    }
                    // Between an unmount of everything and the mount after
                    // it: a sleep, not a spin, lets the churn go on.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    continue;
                }
                ++round;
                for (int i = 0; i < 5; ++i) {
                    const size_t at = random() % item.bytes.size();
                    char piece[1000];
                    const int32_t want = static_cast<int32_t>(std::min<size_t>(sizeof piece, item.bytes.size() - at));
                    if (s->seek(s->handle, static_cast<int32_t>(at), SEEK_SET) != 0 ||
                        s->read(s->handle, piece, want) != want || item.bytes.compare(at, static_cast<size_t>(want), piece, static_cast<size_t>(want)) != 0) {
                        ++bad;
                    }
                }
                if (s->seek(s->handle, 0, SEEK_SET) != 0 || zel::readAll(s) != item.bytes) {
                    ++bad;
                }
                zipfsStubDelete(s);
            }
        });
    }
    // Listings and status beside the churn: the mounts, and each archive's
    // index as its first listing builds it, copied under their locks.
    std::thread lister([&] {
        while (!stop) {
            const std::vector<std::string> top = zipList("");
            if (top.size() == 1 && top[0].compare(0, 6, "error ") == 0 && top[0] != "error " + std::to_string(ENOENT)) {
                ++bad;
            }
            int32_t folder = 0;
            if (zipfsStat("file0", &folder, nullptr) != 0 && errno != ENOENT) {
                ++bad;
            }
        }
    });
    for (std::thread &reader : readers) {
        reader.join();
    }
    stop = true;
    churn.join();
    lister.join();
    EXPECT_EQ(bad.load(), 0);
}

// --- readers of one archive, each through a stub of its own -------------

// The archive's pair, as a host's: in-memory files, each stub counted, the
// bytes read through each, and reads through the first stub held (while
// `holdFirst`) until the archive asks for a second, or every read (while
// `holdAll`). After the first create,
// `later` names the file it opens instead ("": none, as if it were gone).
struct PoolPair {
    std::string archive;
    std::string later;
    std::atomic<bool> holdFirst{false}; // the next read through the first stub waits
    std::atomic<bool> firstHeld{false};
    std::chrono::milliseconds holdFor{5000}; // at most
    std::atomic<bool> holdAll{false}; // every read waits while it is set (5 s at most)
    std::atomic<int> held{0};
    std::atomic<int> creates{0};
    std::atomic<int> live{0};
    std::atomic<int> mostLive{0};
    std::atomic<long> laterBytes{0};
    // While `gateCreates`, a later create says so in `inCreate` and waits
    // for `releaseCreate` (5 s at most), then fails with `failWith` where
    // `later` is "".
    std::atomic<bool> gateCreates{false};
    std::atomic<bool> inCreate{false};
    std::atomic<bool> releaseCreate{false};
    int failWith = ENOENT;
};
PoolPair *pool = nullptr;

struct PoolStub {
    zelStub record;
    zelStub *inner;
    int number; // 1: the stub the archive was opened with
};

int32_t ZEL_CALL poolRead(void *handle, void *buffer, int32_t length) {
    PoolStub *s = static_cast<PoolStub *>(handle);
    if (s->number == 1 && pool->holdFirst.exchange(false)) {
        pool->firstHeld = true;
        const auto until = std::chrono::steady_clock::now() + pool->holdFor;
        while (pool->creates < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }
    if (pool->holdAll) {
        ++pool->held;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pool->holdAll && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        --pool->held;
    }
    const int32_t got = s->inner->read(s->inner->handle, buffer, length);
    if (s->number > 1 && !pool->later.empty() && pool->later != pool->archive && got > 0) {
        pool->laterBytes += got;
    }
    return got;
}
int32_t ZEL_CALL poolWrite(void *handle, const void *data, int32_t length) {
    PoolStub *s = static_cast<PoolStub *>(handle);
    return s->inner->write(s->inner->handle, data, length);
}
int32_t ZEL_CALL poolTell(void *handle) {
    PoolStub *s = static_cast<PoolStub *>(handle);
    return s->inner->tell(s->inner->handle);
}
int32_t ZEL_CALL poolSeek(void *handle, int32_t offset, int32_t origin) {
    PoolStub *s = static_cast<PoolStub *>(handle);
    return s->inner->seek(s->inner->handle, offset, origin);
}
int32_t ZEL_CALL poolEof(void *handle) {
    PoolStub *s = static_cast<PoolStub *>(handle);
    return s->inner->eof(s->inner->handle);
}

zelStub *ZEL_CALL poolCreate(const char *path, int32_t code) {
    const int number = ++pool->creates;
    if (number > 1 && pool->gateCreates) {
        pool->inCreate = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pool->releaseCreate && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }
    const std::string name = number == 1 || pool->archive != path ? std::string(path) : pool->later;
    if (name.empty()) {
        errno = pool->failWith;
        return nullptr;
    }
    zelStub *inner = memfsStubCreate(name.c_str(), code);
    if (inner == nullptr) {
        return nullptr;
    }
    PoolStub *s = new PoolStub{{poolRead, poolWrite, poolTell, poolSeek, poolEof, nullptr}, inner, number};
    s->record.handle = s;
    const int now = ++pool->live;
    int most = pool->mostLive;
    while (now > most && !pool->mostLive.compare_exchange_weak(most, now)) {
    }
    return &s->record;
}
void ZEL_CALL poolDelete(zelStub *stub) {
    if (stub == nullptr) {
        return;
    }
    PoolStub *s = static_cast<PoolStub *>(stub->handle);
    memfsStubDelete(s->inner);
    --pool->live;
    delete s;
}

// Eight entries, each read whole on a thread of its own, the first while
// the archive's first stub is held for one read: so the others find it
// busy. Each
// thread's errno is set before its reads and must be as it was after them
// (clean reads leave it alone). The number of reads that went wrong.
int readOnEightThreads(const std::vector<Item> &items) {
    std::atomic<int> wrong{0};
    auto readOne = [&](size_t i) {
        errno = EXDEV;
        zelStub *s = zipfsStubCreate(items[i].name.c_str(), 0);
        if (s == nullptr || zel::readAll(s) != items[i].bytes || errno != EXDEV) {
            ++wrong;
        }
        zipfsStubDelete(s);
    };
    pool->firstHeld = false;
    pool->holdFirst = true;
    std::vector<std::thread> threads;
    threads.emplace_back(readOne, 0);
    // (Bounded: where the first thread reads through another stub, nothing
    // holds, and the counts below say so.)
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pool->firstHeld && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    pool->holdFirst = false;
    for (size_t i = 1; i < items.size(); ++i) {
        threads.emplace_back(readOne, i);
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    return wrong.load();
}

std::vector<Item> poolItems(unsigned seed) {
    std::vector<Item> items;
    for (unsigned i = 0; i < 8; ++i) {
        items.push_back(named("e" + std::to_string(i), sample(60000, seed + i), i % 2 == 0 ? 8 : 0));
    }
    return items;
}

// What the archive's pair sees: stubs of code 0 on the archive's name, one
// more each time a reader finds all busy, never more than the bound at
// once, and all of them back at its delete when the archive closes.
TEST_F(Zip, ReadersOfOneArchiveTakeStubsOfItsPairUpToTheirBound) {
    const std::vector<Item> items = poolItems(40);
    const std::string bytes = ziptest::build(items);
    ASSERT_EQ(memfsPut("pool.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    for (const int32_t bound : {1, 2, ZIPFS_READERS_DEFAULT}) {
        SCOPED_TRACE("a bound of " + std::to_string(bound));
        PoolPair pair;
        pair.archive = pair.later = "pool.zip";
        if (bound == 1) {
            pair.holdFor = std::chrono::milliseconds(100); // no second stub comes
        }
        pool = &pair;
        ASSERT_EQ(zipfsMount("pool.zip", poolCreate, poolDelete, ""), 0);
        if (bound != ZIPFS_READERS_DEFAULT) {
            ASSERT_EQ(zipfsSetReaders("pool.zip", bound), 0);
        }
        EXPECT_EQ(readOnEightThreads(items), 0);
        if (bound == 1) {
            EXPECT_EQ(pair.creates.load(), 1) << "a bound of 1 reads through the one stub the mount opened";
        } else {
            EXPECT_GE(pair.creates.load(), 2) << "readers that found the one stub busy waited for it";
            EXPECT_EQ(pair.live.load(), pair.creates.load()) << "stubs were let go while the archive was open";
        }
        EXPECT_LE(pair.mostLive.load(), bound);
        // Lowered, the idle stubs past the new bound go at once.
        ASSERT_EQ(zipfsSetReaders("pool.zip", 1), 0);
        EXPECT_EQ(pair.live.load(), 1);
        ASSERT_EQ(zipfsUnmount("pool.zip"), 0);
        EXPECT_EQ(pair.live.load(), 0) << "a stub of the archive outlived it";
    }
    pool = nullptr;

    // Four readers at once hold four stubs. Lowered to 1 once they are idle,
    // the three past it go at once; lowered while they are busy, each past
    // the new bound goes as its read ends, never under its reader.
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "lowered while busy" : "lowered while idle");
        PoolPair pair;
        pair.archive = pair.later = "pool.zip";
        pool = &pair;
        ASSERT_EQ(zipfsMount("pool.zip", poolCreate, poolDelete, ""), 0);
        ASSERT_EQ(zipfsSetReaders("pool.zip", 4), 0);
        pair.holdAll = true;
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (size_t i = 0; i < 4; ++i) {
            readers.emplace_back([&, i] {
                zelStub *s = zipfsStubCreate(items[i].name.c_str(), 0);
                if (s == nullptr || zel::readAll(s) != items[i].bytes) {
                    ++wrong;
                }
                zipfsStubDelete(s);
            });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pair.held < 4 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_EQ(pair.live.load(), 4);
        if (busy) {
            EXPECT_EQ(zipfsSetReaders("pool.zip", 1), 0);
            EXPECT_EQ(pair.live.load(), 4) << "a busy stub went back to the pair under its reader";
        }
        pair.holdAll = false;
        for (std::thread &reader : readers) {
            reader.join();
        }
        EXPECT_EQ(wrong.load(), 0);
        if (!busy) {
            EXPECT_EQ(pair.live.load(), 4);
            EXPECT_EQ(zipfsSetReaders("pool.zip", 1), 0);
        }
        EXPECT_EQ(pair.live.load(), 1) << "a stub past the lowered bound stayed open";
        ASSERT_EQ(zipfsUnmount("pool.zip"), 0);
        EXPECT_EQ(pair.live.load(), 0);
        pool = nullptr;
    }

    // The bound's own refusals, and a lone archive's and a search layer's.
    ASSERT_EQ(mountBytes("pool.zip", bytes), 0);
    for (const int32_t refused : {0, -1, ZIPFS_READERS_MAX + 1}) {
        errno = 0;
        EXPECT_EQ(zipfsSetReaders("pool.zip", refused), -1);
        EXPECT_EQ(errno, EINVAL) << refused;
    }
    EXPECT_EQ(zipfsSetReaders("pool.zip", ZIPFS_READERS_MAX), 0);
    for (const char *unmounted : {"nosuch.zip", static_cast<const char *>(nullptr)}) {
        errno = 0;
        EXPECT_EQ(zipfsSetReaders(unmounted, 2), -1); // with pool.zip mounted
        EXPECT_EQ(errno, ENOENT);
    }
    zipfsArchive *alone = zipfsOpen("pool.zip", memfsStubCreate, memfsStubDelete);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(zipfsArchiveSetReaders(alone, 3), 0);
    errno = 0;
    EXPECT_EQ(zipfsArchiveSetReaders(alone, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zipfsArchiveSetReaders(nullptr, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    zipfsClose(alone);
}

// A stub opened later on the archive's name that is not the archive
// mounted (longer, or as long but ending otherwise), or none at all: the
// pair's delete takes it back unread past the check, and the archive reads
// on through the stubs it has, opening no more once readers opening one at
// that moment are done; the readers see none of it.
TEST_F(Zip, ALaterStubOnAnotherFileIsRefusedAndTheArchiveReadsOn) {
    const std::vector<Item> items = poolItems(50);
    const std::string bytes = ziptest::build(items);
    std::vector<Item> others = items;
    for (Item &other : others) {
        other.bytes = sample(other.bytes.size(), 99);
        other.method = 0;
    }
    std::vector<Item> stored = items;
    for (Item &item : stored) {
        item.method = 0;
    }
    const std::string storedBytes = ziptest::build(stored);
    const std::string otherBytes = ziptest::build(others);
    ASSERT_EQ(otherBytes.size(), storedBytes.size());
    struct Later {
        const char *what;
        std::string archive; // what is mounted
        std::string bytes;   // what a later create opens; empty: nothing
    };
    const Later rows[] = {
        {"longer: the archive and more after it", bytes, bytes + std::string(5000, 'J')},
        {"as long, ending otherwise", storedBytes, otherBytes},
        {"gone", bytes, ""},
    };
    for (const Later &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(memfsPut("pool.zip", row.archive.data(), static_cast<int32_t>(row.archive.size())), 0);
        PoolPair pair;
        pair.archive = "pool.zip";
        if (!row.bytes.empty()) {
            pair.later = "pool-later.zip";
            ASSERT_EQ(memfsPut("pool-later.zip", row.bytes.data(), static_cast<int32_t>(row.bytes.size())), 0);
        }
        pool = &pair;
        ASSERT_EQ(zipfsMount("pool.zip", poolCreate, poolDelete, ""), 0);
        EXPECT_EQ(readOnEightThreads(row.archive == bytes ? items : stored), 0);
        const int refused = pair.creates.load() - 1;
        EXPECT_GE(refused, 1);
        EXPECT_EQ(pair.live.load(), 1);
        EXPECT_LE(pair.laterBytes.load(), 4096L * refused) << "more than the check was read from another file";
        EXPECT_EQ(readOnEightThreads(row.archive == bytes ? items : stored), 0);
        EXPECT_EQ(pair.creates.load(), refused + 1) << "the archive went on opening stubs after one that was not it";
        ASSERT_EQ(zipfsUnmount("pool.zip"), 0);
        EXPECT_EQ(pair.live.load(), 0);
        pool = nullptr;
    }
}

// The bound lowered while a reader's create is under way, the archive's one
// other stub idle: the create then fails, or gives another file. The reader
// reads on through the stub the archive kept, with its errno as it was.
TEST_F(Zip, ABoundLoweredUnderACreateThatFailsLeavesEveryReadReturning) {
    const std::vector<Item> items = poolItems(60);
    const std::string bytes = ziptest::build(items);
    ASSERT_EQ(memfsPut("pool.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    ASSERT_EQ(memfsPut("pool-other.zip", std::string(bytes.size(), 'x').data(), static_cast<int32_t>(bytes.size())), 0);
    for (const bool alone : {false, true}) {
        for (const char *later : {"", "pool-other.zip"}) {
            SCOPED_TRACE(std::string(alone ? "opened alone" : "mounted") + ", a later create gives " +
                         (*later ? later : "nothing (EMFILE)"));
            PoolPair pair;
            pair.archive = "pool.zip";
            pair.later = later;
            pair.failWith = EMFILE;
            pool = &pair;
            zipfsArchive *archive = nullptr;
            if (alone) {
                archive = zipfsOpen("pool.zip", poolCreate, poolDelete);
                ASSERT_NE(archive, nullptr);
            } else {
                ASSERT_EQ(zipfsMount("pool.zip", poolCreate, poolDelete, ""), 0);
            }
            auto open = [&](const Item &item) {
                return alone ? zipfsOpenEntry(archive, item.name.c_str(), 0) : zipfsStubCreate(item.name.c_str(), 0);
            };
            // A holds the only stub in a read while B's create starts.
            pair.gateCreates = true;
            pair.holdAll = true;
            std::atomic<bool> aRight{false}, bRight{false}, bDone{false};
            std::thread a([&] {
                zelStub *s = open(items[0]);
                aRight = s != nullptr && zel::readAll(s) == items[0].bytes;
                zipfsStubDelete(s);
            });
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (pair.held < 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            std::thread b([&] {
                errno = EXDEV;
                zelStub *s = open(items[1]);
                bRight = s != nullptr && zel::readAll(s) == items[1].bytes && errno == EXDEV;
                zipfsStubDelete(s);
                bDone = true;
            });
            while (!pair.inCreate && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            ASSERT_TRUE(pair.inCreate.load());
            pair.holdAll = false;
            a.join();
            EXPECT_TRUE(aRight.load());
            EXPECT_EQ(alone ? zipfsArchiveSetReaders(archive, 1) : zipfsSetReaders("pool.zip", 1), 0);
            EXPECT_EQ(pair.live.load(), 1) << "the archive let go of its last stub";
            pair.releaseCreate = true;
            until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!bDone && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(bDone.load()) << "a read did not return";
            if (!bDone) { // let it out, to fail here and not hang
                pair.later = "pool.zip";
                EXPECT_EQ(alone ? zipfsArchiveSetReaders(archive, 8) : zipfsSetReaders("pool.zip", 8), 0);
            }
            b.join();
            EXPECT_TRUE(bRight.load());
            // Every later read returns too, through the one stub.
            zelStub *s = open(items[2]);
            EXPECT_TRUE(s != nullptr && zel::readAll(s) == items[2].bytes);
            zipfsStubDelete(s);
            EXPECT_EQ(pair.live.load(), 1);
            if (alone) {
                zipfsClose(archive);
            } else {
                ASSERT_EQ(zipfsUnmount("pool.zip"), 0);
            }
            EXPECT_EQ(pair.live.load(), 0);
            pool = nullptr;
        }
    }
}

// The bound moved up and down while four threads read: every read right,
// and never more stubs than the highest bound. Meant for ThreadSanitizer.
TEST_F(Zip, TheBoundMovesWhileThreadsRead) {
    const std::vector<Item> items = poolItems(70);
    const std::string bytes = ziptest::build(items);
    ASSERT_EQ(memfsPut("pool.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    PoolPair pair;
    pair.archive = pair.later = "pool.zip";
    pool = &pair;
    ASSERT_EQ(zipfsMount("pool.zip", poolCreate, poolDelete, ""), 0);
    ASSERT_EQ(zipfsSetReaders("pool.zip", 3), 0); // the highest the setter sets
    std::atomic<int> wrong{0}, reading{0}, begun{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (size_t t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            ++reading;
            ++begun;
            for (size_t round = 0; round < 12; ++round) {
                const Item &item = items[(t + round) % items.size()];
                zelStub *s = zipfsStubCreate(item.name.c_str(), 0);
                if (s == nullptr || zel::readAll(s) != item.bytes) {
                    ++wrong;
                }
                zipfsStubDelete(s);
            }
            --reading;
        });
    }
    std::thread setter([&] {
        while (begun.load() == 0) { // (readers that all ended first leave nothing to meet)
            std::this_thread::yield();
        }
        for (int32_t turn = 0; reading.load() != 0; ++turn) {
            if (zipfsSetReaders("pool.zip", turn % 2 == 0 ? 1 : 3) != 0) {
                ++wrong;
            }
            std::this_thread::yield();
        }
        done = true;
    });
    for (std::thread &reader : readers) {
        reader.join();
    }
    setter.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(pair.mostLive.load(), 3);
    ASSERT_EQ(zipfsUnmount("pool.zip"), 0);
    EXPECT_EQ(pair.live.load(), 0);
    pool = nullptr;
}

// Threads that list an archive for the first time at the same moment build
// its index once between them, and each sees every name once.
TEST_F(Zip, FirstListingsOfOneArchiveAtTheSameMoment) {
    std::vector<Item> items;
    for (int i = 0; i < 300; ++i) {
        items.push_back(named("d" + std::to_string(i % 7) + "/n" + std::to_string(i), "x", 0));
    }
    const std::string bytes = ziptest::build(items);
    ASSERT_EQ(memfsPut("many.zip", bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    for (int round = 0; round < 20; ++round) {
        zipfsArchive *archive = zipfsOpen("many.zip", memfsStubCreate, memfsStubDelete);
        ASSERT_NE(archive, nullptr);
        std::atomic<int> ready{0}, wrong{0};
        std::vector<std::thread> listers;
        for (int t = 0; t < 4; ++t) {
            listers.emplace_back([&] {
                ++ready;
                while (ready < 4) {
                    std::this_thread::yield();
                }
                if (zipList("", archive).size() != 7 || zipList("d3", archive).size() != 43) {
                    ++wrong;
                }
            });
        }
        for (std::thread &lister : listers) {
            lister.join();
        }
        zipfsClose(archive);
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

} // namespace
