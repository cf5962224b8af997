// The front door: load-time pair, pure forwarding, last registration wins.
#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "support/native.h"

namespace zeltest {
namespace {

// Records every call; create returns whatever the test puts in createResult.
struct Recorder {
    std::vector<std::pair<const char *, std::int32_t>> creates;
    std::vector<zelStub *> deletes;
    zelStub *createResult = nullptr;
};
Recorder first;
Recorder second;

zelStub *ZEL_CALL firstCreate(const char *path, std::int32_t mode) {
    first.creates.emplace_back(path, mode);
    return first.createResult;
}
void ZEL_CALL firstDelete(zelStub *stub) {
    first.deletes.push_back(stub);
}
zelStub *ZEL_CALL secondCreate(const char *path, std::int32_t mode) {
    second.creates.emplace_back(path, mode);
    return second.createResult;
}
void ZEL_CALL secondDelete(zelStub *stub) {
    second.deletes.push_back(stub);
}

class FrontDoor : public ::testing::Test {
protected:
    void SetUp() override { first = second = Recorder{}; }
    void TearDown() override { zelRegisterFS(cfileStubCreate, cfileStubDelete); }
    ScratchDir dir;
};

// What proves a stub came from the standard pair: its five callbacks, those
// of a stub the pair made directly with a code of the same kind (the codes
// that write have a seek of their own, the write-only ones a read).
void expectSameCallbacks(const zelStub *a, const zelStub *b) {
    EXPECT_EQ(a->read, b->read);
    EXPECT_EQ(a->write, b->write);
    EXPECT_EQ(a->tell, b->tell);
    EXPECT_EQ(a->seek, b->seek);
    EXPECT_EQ(a->eof, b->eof);
}

// Runs first in its process (each test is its own process under CTest), so
// nothing has registered yet: the pair must come from the load itself.
TEST_F(FrontDoor, ServesTheStandardPairFromLoad) {
    const std::string path = dir.path("f");
    zelStub *viaFront = zelCreateStub(path.c_str(), 1);
    ASSERT_NE(viaFront, nullptr);
    zelStub *twin = cfileStubCreate(path.c_str(), 2); // write-only too
    ASSERT_NE(twin, nullptr);
    expectSameCallbacks(viaFront, twin);
    cfileStubDelete(twin);
    zelStub *direct = cfileStubCreate(path.c_str(), 0);
    ASSERT_NE(direct, nullptr);
    ASSERT_EQ(viaFront->write(viaFront->handle, "abc", 3), 3);
    zelDeleteStub(viaFront); // closes, so the data is on disk
    EXPECT_EQ(readAll(direct), "abc");
    cfileStubDelete(direct);
    EXPECT_EQ(zelCreateStub(dir.path("missing").c_str(), 0), nullptr);
    zelDeleteStub(nullptr); // accepted by the standard pair
    cfileStubDelete(nullptr);
}

TEST_F(FrontDoor, ForwardsExactlyOnceWithArgumentsAndResultUnchanged) {
    zelRegisterFS(firstCreate, firstDelete);
    zelStub fake{};
    const char path[] = "any/path";
    const struct {
        const char *path;
        std::int32_t mode;
        zelStub *result;
    } cases[] = {{path, 0, &fake},        {path, 7, nullptr},  {path, 0x7FFFFF08, &fake},
                 {path, INT32_MIN, nullptr}, {path, -1, &fake}, {nullptr, 0, &fake}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        first.creates.clear();
        first.createResult = c.result;
        EXPECT_EQ(zelCreateStub(c.path, c.mode), c.result);
        ASSERT_EQ(first.creates.size(), 1u) << "a null path is forwarded too";
        EXPECT_EQ(first.creates[0].first, c.path) << "the same pointer, not a copy";
        EXPECT_EQ(first.creates[0].second, c.mode) << "high bits included";
    }
    zelDeleteStub(&fake);
    zelDeleteStub(nullptr);
    EXPECT_EQ(first.deletes, (std::vector<zelStub *>{&fake, nullptr}));
}

// The load notification acts at process attach only: a thread starting
// later must not put the standard pair back.
TEST_F(FrontDoor, ARegistrationSurvivesAThreadStarting) {
    zelRegisterFS(firstCreate, firstDelete);
    std::thread([] {}).join();
    EXPECT_EQ(zelCreateStub("p", 0), nullptr);
    EXPECT_EQ(first.creates.size(), 1u) << "the registered pair no longer serves";
}

TEST_F(FrontDoor, LastRegistrationWinsAndTheStandardPairCanBePutBack) {
    zelStub fake{};
    zelRegisterFS(firstCreate, firstDelete);
    zelRegisterFS(secondCreate, secondDelete);
    second.createResult = &fake;
    EXPECT_EQ(zelCreateStub("p", 3), &fake);
    zelDeleteStub(&fake);
    EXPECT_TRUE(first.creates.empty());
    EXPECT_TRUE(first.deletes.empty());
    EXPECT_EQ(second.creates.size(), 1u);
    EXPECT_EQ(second.deletes, std::vector<zelStub *>{&fake});

    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    const std::string path = dir.path("f");
    zelStub *restored = zelCreateStub(path.c_str(), 4);
    ASSERT_NE(restored, nullptr);
    zelStub *direct = cfileStubCreate(path.c_str(), 3);
    ASSERT_NE(direct, nullptr);
    expectSameCallbacks(restored, direct);
    zelDeleteStub(restored);
    cfileStubDelete(direct);
    EXPECT_EQ(second.creates.size(), 1u) << "the replaced pair is not called again";
    EXPECT_EQ(second.deletes.size(), 1u);
}

TEST_F(FrontDoor, StubsOutliveARegistrationAndGoBackToTheirOwnPair) {
    const std::string path = dir.path("f");
    zelStub *before = zelCreateStub(path.c_str(), 4);
    ASSERT_NE(before, nullptr);
    zelRegisterFS(firstCreate, firstDelete);

    ASSERT_EQ(before->write(before->handle, "still here", 10), 10);
    ASSERT_EQ(before->seek(before->handle, 0, SEEK_SET), 0);
    char buf[10] = {};
    ASSERT_EQ(before->read(before->handle, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "still here");
    EXPECT_EQ(before->tell(before->handle), 10);
    cfileStubDelete(before); // its own pair's delete, called directly
    EXPECT_TRUE(first.deletes.empty());
    EXPECT_TRUE(first.creates.empty());
}

} // namespace
} // namespace zeltest
