// A full disk: writes report short counts, a seek reports buffered bytes it
// could not write out, and deleting the stub frees the record although the
// close fails (the sanitizer and valgrind runs see a leak).
#include <gtest/gtest.h>
#include <zelIOStub.h>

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
    EXPECT_EQ(openFileCount(), filesBefore) << "the descriptor is released although close failed";
}

} // namespace
} // namespace zeltest
