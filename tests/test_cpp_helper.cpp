// The optional C++ owner: one delete, to the right function, whatever moves.
#include <gtest/gtest.h>
#include <zelIOStub.hpp>

#include <string>
#include <utility>
#include <vector>

#include "support/native.h"

namespace zeltest {
namespace {

// File-scope state filled by recordDelete, so a test has to clear it before counting on its
// contents.
std::vector<zelStub *> deleted;
// Only notes the pointer and frees nothing, which is why the test can hand over stubs that live on
// the stack.
void ZEL_CALL recordDelete(zelStub *stub) {
    deleted.push_back(stub);
}

TEST(CppHelper, DeletesOnceWithItsOwnDeleteFunctionAcrossMoves) {
    deleted.clear();
    zelStub a{};
    zelStub b{};
    {
        zel::Stub first(&a, recordDelete);
        zel::Stub moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.get(), &a);
        zel::Stub other(&b, recordDelete);
        other = std::move(moved); // b goes back now; a moves over
        EXPECT_EQ(deleted, std::vector<zelStub *>{&b});
        EXPECT_EQ(other.get(), &a);
        // Giving up ownership means no delete at scope end, so b stays in the list once, from the
        // assignment above. Of the four owners, just other still holds a stub when the block
        // closes, which adds a.
        zel::Stub released(&b, recordDelete);
        EXPECT_EQ(released.release(), &b);
    }
    EXPECT_EQ(deleted, (std::vector<zelStub *>{&b, &a})) << "a once at scope end; a released stub is not deleted";
}

TEST(CppHelper, OpensThroughTheFrontDoorOrAnExplicitPair) {
    ScratchDir dir;
    const std::string path = dir.path("f");
    {
        // The block ends this owner, and so closes the file, before the same path is reopened for
        // reading below.
        zel::Stub s = zel::Stub::open(path.c_str(), 4);
        ASSERT_TRUE(s);
        EXPECT_EQ(s.deleter(), &zelDeleteStub);
        ASSERT_EQ(s.write("abc", 3), 3);
        ASSERT_EQ(s.seek(0, SEEK_SET), 0);
        char buf[4] = {};
        // Asking for 4 bytes of a 3-byte file makes the read come up short, which is what sets
        // eof.
        EXPECT_EQ(s.read(buf, 4), 3);
        EXPECT_TRUE(s.eof());
        EXPECT_EQ(s.tell(), 3);
    }
    zel::Stub direct = zel::Stub::open(cfileStubCreate, cfileStubDelete, path.c_str(), 0);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct.deleter(), &cfileStubDelete);
    char buf[4] = {};
    EXPECT_EQ(direct.read(buf, 4), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_FALSE(zel::Stub::open(dir.path("missing").c_str(), 0));
}

} // namespace
} // namespace zeltest
