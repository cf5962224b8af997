// The standard pair where it meets the real file system: names on disk,
// malformed paths, directories and positions past 2 GiB.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/memfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/native.h"

// The kit's suite is in every test binary; it runs where the pairs are
// named (contract_instances.cpp), which on Windows is another binary.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StubContract);

namespace zeltest {
namespace {

struct CfileDeleter {
    void operator()(zelStub *stub) const { cfileStubDelete(stub); }
};
using Stub = std::unique_ptr<zelStub, CfileDeleter>;

Stub create(const std::string &path, std::int32_t code) {
    return Stub(cfileStubCreate(path.c_str(), code));
}

// Not part of the record's contract (a host pair may do otherwise), but what
// the standard pair promises, directly and through the front door.
TEST(StandardFile, EmptyAndNullPathsOpenNothing) {
    for (const zelCreateStubFn createFn : {cfileStubCreate, zelCreateStub}) {
        for (std::int32_t code = 0; code < 8; ++code) {
            SCOPED_TRACE(code);
            EXPECT_EQ(createFn("", code), nullptr);
            EXPECT_EQ(createFn(nullptr, code), nullptr);
        }
    }
}

TEST(StandardFile, HandleIsTheSixthPointerSizedFieldAndIsTheStream) {
    ScratchDir dir;
    Stub s = create(dir.path("f"), 1);
    ASSERT_NE(s, nullptr);
    void *sixth = nullptr;
    std::memcpy(&sixth, reinterpret_cast<const char *>(s.get()) + 5 * sizeof(void *), sizeof sixth);
    EXPECT_EQ(sixth, s->handle);
    EXPECT_NE(s->handle, static_cast<void *>(s.get()));
    EXPECT_NE(s->handle, nullptr);
}

TEST(StandardFile, NonAsciiNamesReachTheDiskAsThoseCharacters) {
    ScratchDir dir;
    const std::vector<std::string> names = {
        "na\xC3\xAFve.txt",                      // U+00EF
        "\xE6\x96\x87\xE4\xBB\xB6.bin",          // two CJK characters
        "emoji-\xF0\x9F\x98\x80.dat",            // U+1F600, a surrogate pair in UTF-16
        "\xCE\xA9mega \xC3\xBC",                 // Greek and Latin-1 with a space
        "max-\xF4\x8F\xBF\xBF",                  // U+10FFFF, the last code point
        // The smallest or largest valid sequence at each range bound.
        "two-\xC2\xA9",                          // first two-byte lead
        "three-\xE0\xA0\x80",                     // U+0800, first three-byte
        "below-surrogates-\xED\x9F\xBF",          // U+D7FF
        "four-\xF0\x90\x80\x80",                  // U+10000, first four-byte
    };
    for (const std::string &name : names) {
        Stub s = create(dir.path(name), 1);
        ASSERT_NE(s, nullptr) << name;
        ASSERT_EQ(s->write(s->handle, name.data(), static_cast<std::int32_t>(name.size())),
                  static_cast<std::int32_t>(name.size()));
    }
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDir(dir.root()), expected);
    for (const std::string &name : names) {
        Stub s = create(dir.path(name), 0);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(readAll(s.get()), name);
    }
}

// About 400 characters: past MAX_PATH on Windows, in nested folders since
// one name may hold only 255.
TEST(StandardFile, LongPathsRoundTrip) {
    ScratchDir dir;
    const std::string folder = dir.path(std::string(150, 'a') + "/" + std::string(150, 'b'));
    ASSERT_TRUE(makeDirs(folder));
    const std::string name = "file-" + std::string(90, 'c');
    const std::string path = folder + "/" + name;
    ASSERT_GT(path.size(), 400u);
    {
        Stub s = create(path, 1);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->write(s->handle, "long", 4), 4);
    }
    EXPECT_EQ(listDir(folder), std::vector<std::string>{name});
    Stub s = create(path, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readAll(s.get()), "long");
}

TEST(StandardFile, MalformedUtf8PathsOpenNothingAndCreateNothing) {
    ScratchDir dir;
    const std::vector<std::string> bad = {
        "stray-\x80",               // continuation byte without a lead
        "overlong-\xC0\xAF",        // '/' in two bytes
        "overlong-\xC1\xBF",
        "overlong-\xE0\x80\xAF",    // '/' in three bytes
        "overlong-\xF0\x80\x80\xAF",
        "surrogate-\xED\xA0\x80",   // U+D800
        "surrogate-\xED\xBF\xBF",   // U+DFFF
        "cut-\xE6\x96",             // three-byte sequence cut off at the end
        "cut-\xE6\x96x",            // ... and in the middle
        "cut-\xF0\x9F\x98",
        "cut-\xE6\x96\xC0",          // the last continuation byte malformed
        "cut-\xF0\x9F\x98\xC0",
        "cut-\xF0\x9F\xC0\x80",      // ... and the one before it
        "big-\xF4\x90\x80\x80",     // U+110000
        "five-\xF8\x88\x80\x80\x80",
        // The reject right next to each bound.
        "overlong3-\xE0\x9F\xBF",                 // U+07FF in three bytes
        "overlong4-\xF0\x8F\xBF\xBF",             // U+FFFF in four bytes
        "f5-\xF5\x80\x80\x80",                    // first lead above U+10FFFF
        "ff-\xFF",
    };
    for (const std::string &name : bad) {
        for (const std::int32_t code : {0, 1, 2, 3, 4, 5}) {
            EXPECT_EQ(create(dir.path(name), code), nullptr) << "code " << code << " for " << name;
        }
    }
    EXPECT_EQ(listDir(dir.root()), std::vector<std::string>{}) << "no file created for a malformed name";
}

TEST(StandardFile, DirectoriesOpenNothing) {
    ScratchDir dir;
    Stub inside = create(dir.path("keep"), 1);
    ASSERT_NE(inside, nullptr);
    inside.reset();
    const int filesBefore = openFileCount();
    for (std::int32_t code = 0; code < 8; ++code) {
        EXPECT_EQ(create(dir.root(), code), nullptr) << "code " << code;
        EXPECT_EQ(fileHeldOpen(dir.root()), 0) << "code " << code << ": a refused directory stays open";
    }
    EXPECT_EQ(openFileCount(), filesBefore) << "a refused directory leaves a descriptor open";
    EXPECT_EQ(listDir(dir.root()), std::vector<std::string>{"keep"});
    // What is neither a directory nor a regular file still opens: devices, pipes.
    EXPECT_NE(create(nullDevice(), 0), nullptr) << nullDevice();
}

// Every null result leaves its cause in errno and, on Windows, in the
// thread's last-error code, which a host on another C runtime can read.
TEST(StandardFile, EveryRefusedOpenLeavesItsCause) {
    ScratchDir dir;
    const struct {
        const char *what;
        const char *path; // null stays null
        std::int32_t code;
        int errnoValue;
        long systemCode; // Windows
    } cases[] = {
        {"missing file", "missing", 0, ENOENT, 2},                      // ERROR_FILE_NOT_FOUND
        {"missing folder", "no/such", 1, ENOENT, 3},                    // ERROR_PATH_NOT_FOUND
        {"directory, reading", ".", 0, directoryErrno(), 5},            // ERROR_ACCESS_DENIED
        {"directory, writing", ".", 5, directoryErrno(), 5},
        {"not UTF-8", "bad-\xC0\xAF", 1, EILSEQ, 1113},                 // ERROR_NO_UNICODE_TRANSLATION
        {"empty", "", 1, EINVAL, 87},                                   // ERROR_INVALID_PARAMETER
        {"null", nullptr, 0, EINVAL, 87},
    };
    for (const zelCreateStubFn createFn : {cfileStubCreate, zelCreateStub}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string path = c.path != nullptr && c.path[0] != '\0' ? dir.path(c.path) : "";
            errno = 0;
            setLastErrorCode(0);
            EXPECT_EQ(createFn(c.path == nullptr ? nullptr : path.c_str(), c.code), nullptr);
            EXPECT_EQ(errno, c.errnoValue) << std::strerror(errno);
            if (lastErrorCode() != -1) {
                EXPECT_EQ(lastErrorCode(), c.systemCode);
            }
        }
    }
    EXPECT_EQ(listDir(dir.root()), std::vector<std::string>{});
}

// seek(handle, 0, SEEK_CUR) is how a host learns, before the delete that
// cannot tell it, whether what it wrote reached the system.
TEST(StandardFile, ASeekWritesOutBufferedDataAndReportsWhenItCannot) {
    ScratchDir dir;
    const std::string path = dir.path("f");
    for (const std::int32_t code : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE("code " + std::to_string(code));
        ASSERT_NE(create(path, 1), nullptr); // empty, and there for code 3
        Stub s = create(path, code);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->write(s->handle, "buffered", 8), 8);
        EXPECT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0);
        EXPECT_EQ(fileSize(path), 8) << "the bytes reached the file before the delete";
    }
    // A read of a write-only stub fails without touching the stream, so it
    // costs the write-back check nothing, and drops nothing buffered (glibc's
    // fread on a write-only stream can).
    for (const std::int32_t code : {1, 2}) {
        SCOPED_TRACE("code " + std::to_string(code));
        const std::string fresh = dir.path("write-only-" + std::to_string(code));
        {
            Stub s = create(fresh, code);
            ASSERT_NE(s, nullptr);
            const std::string bytes(5000, 'w');
            ASSERT_EQ(s->write(s->handle, bytes.data(), 5000), 5000);
            char buf[400];
            errno = 0;
            EXPECT_EQ(s->read(s->handle, buf, 400), 0);
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(s->eof(s->handle), 0);
            ASSERT_EQ(s->write(s->handle, bytes.data(), 100), 100);
            EXPECT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0);
        }
        EXPECT_EQ(fileSize(fresh), 5100);
    }
    // A refused write sets a reading stream's error indicator; the reading
    // codes' seek does not look at it.
    for (const std::int32_t code : {0, 6, 7}) {
        SCOPED_TRACE("code " + std::to_string(code));
        Stub s = create(path, code);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->write(s->handle, "no", 2), 0);
        EXPECT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0);
    }
    // Where it fails: FullDisk.
}

// Stand-ins a wrapper might put in place of one of the standard callbacks.
std::int32_t ZEL_CALL otherRead(void *, void *, std::int32_t) { return 0; }
std::int32_t ZEL_CALL otherWrite(void *, const void *, std::int32_t) { return 0; }
std::int32_t ZEL_CALL otherTell(void *) { return 0; }
std::int32_t ZEL_CALL otherSeek(void *, std::int32_t, std::int32_t) { return 0; }
std::int32_t ZEL_CALL otherEof(void *) { return 0; }

// A record is the standard pair's only if all five callbacks are. Any other,
// handed to cfileStubDelete by mistake, is left as it was for its own pair:
// its stream stays open and the record is not freed (these copies live on
// the stack, where a free would crash).
TEST(StandardFile, DeleteLeavesEveryRecordNotWhollyItsOwnAlone) {
    ScratchDir dir;
    const std::string path = dir.path("f");
    const struct {
        const char *what;
        std::int32_t code;
        void (*replace)(zelStub &);
    } cases[] = {
        {"read replaced", 4, [](zelStub &r) { r.read = otherRead; }},
        {"write replaced (a read-only decorator)", 0, [](zelStub &r) { r.write = otherWrite; }},
        {"tell replaced", 4, [](zelStub &r) { r.tell = otherTell; }},
        {"seek replaced, reading code", 0, [](zelStub &r) { r.seek = otherSeek; }},
        {"seek replaced, writing code", 4, [](zelStub &r) { r.seek = otherSeek; }},
        {"eof replaced", 4, [](zelStub &r) { r.eof = otherEof; }},
    };
    ASSERT_NE(create(path, 1), nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Stub real = create(path, c.code);
        ASSERT_NE(real, nullptr);
        zelStub copy = *real;
        c.replace(copy);
        const zelStub before = copy;
        cfileStubDelete(&copy);
        EXPECT_EQ(std::memcmp(&before, &copy, sizeof before), 0);
        // The stream is still open: the real record still reads it.
        ASSERT_EQ(real->seek(real->handle, 0, SEEK_SET), 0);
        EXPECT_EQ(readAll(real.get()), "");
    }
    zelStub *s = memfsStubCreate("foreign", 4);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->write(s->handle, "kept", 4), 4);
    const zelStub before = *s;
    cfileStubDelete(s);
    EXPECT_EQ(std::memcmp(&before, s, sizeof before), 0);
    ASSERT_EQ(s->seek(s->handle, 0, SEEK_SET), 0);
    EXPECT_EQ(readAll(s), "kept");
    memfsStubDelete(s);
    memfsClear();
}

// One answer for where an append open starts, on every C runtime and in
// the in-memory pair: code 2 at the end, where its writes go; code 5 at the
// start, where its reads begin.
TEST(StandardFile, AnAppendOpenStartsAtTheEndForCode2AndAtTheStartForCode5) {
    ScratchDir dir;
    const std::string onDisk = dir.path("five");
    const struct {
        const char *pair;
        zelCreateStubFn create;
        zelDeleteStubFn del;
        std::string path;
    } pairs[] = {
        {"standard", cfileStubCreate, cfileStubDelete, onDisk},
        {"in-memory", memfsStubCreate, memfsStubDelete, "five"},
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.pair);
        for (const auto &[code, start] : {std::pair<std::int32_t, std::int32_t>{2, 5}, {5, 0}}) {
            SCOPED_TRACE("code " + std::to_string(code));
            zelStub *w = p.create(p.path.c_str(), 1);
            ASSERT_NE(w, nullptr);
            ASSERT_EQ(w->write(w->handle, "12345", 5), 5);
            p.del(w);
            zelStub *s = p.create(p.path.c_str(), code);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->tell(s->handle), start);
            ASSERT_EQ(s->write(s->handle, "6", 1), 1);
            p.del(s);
            zelStub *r = p.create(p.path.c_str(), 0);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(readAll(r), "123456");
            p.del(r);
        }
    }
    memfsClear();
}

TEST(StandardFile, NoModeHandsItsFileToAChildProcess) {
    ScratchDir dir;
    const std::string path = dir.path("f");
    ASSERT_NE(create(path, 1), nullptr);
    for (std::int32_t code = 0; code < 6; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        Stub s = create(path, code);
        ASSERT_NE(s, nullptr);
        auto *stream = static_cast<std::FILE *>(s->handle);
        EXPECT_FALSE(inheritable(stream));
        const int inChild = openInExecChild(stream);
        if (inChild != -1) {
            EXPECT_EQ(inChild, 0) << "a child started by fork + exec has the file open";
        }
    }
}

// The C stream's 64-bit position is used inside; tell says -1 rather than a
// truncated value where 32 signed bits cannot hold the position.
TEST(StandardFile, PositionsPast2GiBAreReachedAndNeverMisreported) {
    ScratchDir dir;
    const std::string path = dir.path("large.bin");
    const std::int64_t size = 3LL << 30;
    ASSERT_TRUE(makeSparseFile(path, size));

    {
        Stub s = create(path, 3);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->seek(s->handle, INT32_MAX, SEEK_SET), 0);
        EXPECT_EQ(s->tell(s->handle), INT32_MAX);
        ASSERT_EQ(s->seek(s->handle, 6, SEEK_CUR), 0); // 2^31 + 5
        EXPECT_EQ(s->tell(s->handle), -1);
        ASSERT_EQ(s->write(s->handle, "M", 1), 1);
        ASSERT_EQ(s->seek(s->handle, -7, SEEK_CUR), 0);
        EXPECT_EQ(s->tell(s->handle), INT32_MAX);
        char buf[7] = {};
        ASSERT_EQ(s->read(s->handle, buf, 7), 7);
        EXPECT_EQ(std::string(buf, 7), std::string(6, '\0') + "M");
        ASSERT_EQ(s->seek(s->handle, 0, SEEK_END), 0);
        EXPECT_EQ(s->tell(s->handle), -1);
        ASSERT_EQ(s->seek(s->handle, -1, SEEK_CUR), 0);
        ASSERT_EQ(s->read(s->handle, buf, 2), 1);
        EXPECT_NE(s->eof(s->handle), 0);
        ASSERT_EQ(s->seek(s->handle, -2, SEEK_END), 0);
        EXPECT_EQ(s->eof(s->handle), 0) << "a seek to a target past 2^31 - 1 clears end-of-file too";

        // 2^32 + 5, where a position cut to 32 bits would be a plausible 5.
        ASSERT_EQ(s->seek(s->handle, INT32_MAX, SEEK_SET), 0);
        ASSERT_EQ(s->seek(s->handle, INT32_MAX, SEEK_CUR), 0);
        ASSERT_EQ(s->seek(s->handle, 7, SEEK_CUR), 0);
        EXPECT_EQ(s->tell(s->handle), -1);
        ASSERT_EQ(s->write(s->handle, "Q", 1), 1);
        ASSERT_EQ(s->seek(s->handle, 5, SEEK_SET), 0);
        ASSERT_EQ(s->read(s->handle, buf, 1), 1);
        EXPECT_EQ(buf[0], '\0') << "the byte at 5 is untouched";
        ASSERT_EQ(s->seek(s->handle, -1, SEEK_END), 0);
        ASSERT_EQ(s->read(s->handle, buf, 1), 1);
        EXPECT_EQ(buf[0], 'Q');
    }
    // The write past 4 GiB grew the (still sparse) file.
    EXPECT_EQ(fileSize(path), (std::int64_t{1} << 32) + 6);
}

} // namespace
} // namespace zeltest
