// A full disk: writes report short counts, a seek reports buffered bytes it
// could not write out, the failure stays reported, and deleting the stub
// frees the record although the close fails (the sanitizer and valgrind
// runs see a leak).
#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/native.h"

namespace zeltest {
namespace {

TEST(FullDisk, WritesComeUpShortASeekReportsWhatWasNotWrittenAndDeleteStillFrees) {
    const std::string full = fullDevice();
    if (full.empty()) {
        GTEST_SKIP() << "no device here fails writes with a full disk";
    }
    const int filesBefore = openFileCount();
    {
        zelStub *s = cfileStubCreate(full.c_str(), 1);
        ASSERT_NE(s, nullptr);
        const std::vector<char> block(1 << 20, 'x');
        const std::int32_t size = static_cast<std::int32_t>(block.size());
        EXPECT_LT(s->write(s->handle, block.data(), size), size) << "a full disk takes less than a MiB";
        cfileStubDelete(s);
    }
    {
        // Small enough to sit in the stream's buffer: the failure comes at close.
        zelStub *s = zelCreateStub(full.c_str(), 2);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->write(s->handle, "buffered", 8), 8);
        EXPECT_NE(s->seek(s->handle, 0, SEEK_CUR), 0) << "the write-back check must report the lost bytes";
        zelDeleteStub(s);
    }
    {
        // A seek to the end writes the buffer out first, to measure from
        // the end: when that fails, so does the seek.
        zelStub *s = zelCreateStub(full.c_str(), 1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->write(s->handle, "buffered", 8), 8);
        EXPECT_NE(s->seek(s->handle, 0, SEEK_END), 0) << "the lost write-back before the end was measured";
        zelDeleteStub(s);
    }
    EXPECT_EQ(openFileCount(), filesBefore) << "the descriptor is released although close failed";
}

// Both C runtimes drop a buffer they could not write out, so without help a
// second check would pass: the failure must stay reported, whichever call
// met it first.
TEST(FullDisk, AFailedWriteBackStaysFailedForEveryLaterCheck) {
    const std::string full = fullDevice();
    if (full.empty()) {
        GTEST_SKIP() << "no device here fails writes with a full disk";
    }
    for (const std::int32_t code : {1, 2, 4, 5}) {
        SCOPED_TRACE("code " + std::to_string(code));
        zelStub *s = cfileStubCreate(full.c_str(), code);
        ASSERT_NE(s, nullptr);
        const std::vector<char> block(3000, 'x');
        EXPECT_EQ(s->write(s->handle, block.data(), 3000), 3000);
        EXPECT_LT(s->write(s->handle, block.data(), 3000), 3000) << "the buffer's write-back failed";
        EXPECT_EQ(s->write(s->handle, block.data(), 10), 10);
        setLibraryErrno(0);
        EXPECT_NE(s->seek(s->handle, 0, SEEK_CUR), 0);
        EXPECT_NE(libraryErrno(), 0) << "a cause is left";
        for (int again = 0; again < 2; ++again) {
            setLibraryErrno(0);
            EXPECT_NE(s->seek(s->handle, 0, SEEK_CUR), 0) << "check " << again + 2;
            EXPECT_EQ(libraryErrno(), EIO) << std::strerror(libraryErrno());
        }
        EXPECT_EQ(s->seek(s->handle, 0, SEEK_SET), 0) << "other seeks still move";
        EXPECT_NE(s->seek(s->handle, 0, SEEK_CUR), 0) << "and the check still fails after them";
        cfileStubDelete(s);
    }
}

} // namespace
} // namespace zeltest
