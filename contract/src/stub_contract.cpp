// The record's contract, as every pair must keep it. Each failure message
// names the rule and the call that broke it.
#include <zelIOStubContract.h>

#include <climits>
#include <cstring>
#include <string>

namespace zel {

void StubContract::SetUp() {
    if (GetParam().setUp != nullptr) {
        GetParam().setUp();
    }
}

void StubContract::TearDown() {
    if (GetParam().tearDown != nullptr) {
        GetParam().tearDown();
    }
}

StubContract::StubPtr StubContract::open(const std::string &name, std::int32_t code) const {
    return StubPtr(GetParam().create(path(name).c_str(), code), Deleter{GetParam().del});
}

void StubContract::put(const std::string &name, const std::string &bytes) const {
    StubPtr stub = open(name, 1);
    ASSERT_NE(stub, nullptr) << "create(\"" << name << "\", 1) must create the file";
    ASSERT_EQ(stub->write(stub->handle, bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()))
        << "write(" << bytes.size() << " bytes) must report every byte written";
}

std::optional<std::string> StubContract::contents(const std::string &name) const {
    StubPtr stub = open(name, 0);
    if (stub == nullptr) {
        return std::nullopt;
    }
    return readAll(stub.get());
}

std::string pairName(const ::testing::TestParamInfo<PairUnderTest> &info) {
    return info.param.name;
}

std::string readAll(zelStub *stub) {
    std::string all;
    char chunk[1000];
    for (;;) {
        const std::int32_t got = stub->read(stub->handle, chunk, sizeof chunk);
        all.append(chunk, static_cast<std::size_t>(got < 0 ? 0 : got));
        if (got != static_cast<std::int32_t>(sizeof chunk)) {
            return all;
        }
    }
}

namespace {

// What an open-mode code does, found out by using it.
struct Behaviour {
    bool createsMissing;
    bool truncates;
    bool reads;
    bool writes;
    bool appends;
    bool operator==(const Behaviour &o) const {
        return createsMissing == o.createsMissing && truncates == o.truncates && reads == o.reads &&
               writes == o.writes && appends == o.appends;
    }
};

std::ostream &operator<<(std::ostream &out, const Behaviour &b) {
    return out << "{creates " << b.createsMissing << ", truncates " << b.truncates << ", reads " << b.reads
               << ", writes " << b.writes << ", appends " << b.appends << "}";
}

constexpr Behaviour kRead{false, false, true, false, false};    // rb
constexpr Behaviour kWrite{true, true, false, true, false};     // wb
constexpr Behaviour kAppend{true, false, false, true, true};    // ab
constexpr Behaviour kReadPlus{false, false, true, true, false}; // rb+
constexpr Behaviour kWritePlus{true, true, true, true, false};  // wb+
constexpr Behaviour kAppendPlus{true, false, true, true, true}; // ab+

} // namespace

TEST_P(StubContract, OpenModeCodesBehaveAsTheirStreamModes) {
    const struct {
        std::int32_t code;
        Behaviour expected;
    } cases[] = {
        {0, kRead},         {1, kWrite},      {2, kAppend},        {3, kReadPlus},
        {4, kWritePlus},    {5, kAppendPlus}, {6, kRead},          {7, kRead},
        {8, kRead},         {9, kWrite},      {13, kAppendPlus},   {0x7FFFFF00 | 3, kReadPlus},
        {INT32_MAX, kRead}, {-1, kRead},      {INT32_MIN, kRead},  {INT32_MIN | 4, kWritePlus},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("open-mode code " + std::to_string(c.code) + " (only its low three bits count)");
        const std::string missing = "missing" + std::to_string(index);
        const std::string existing = "existing" + std::to_string(index++);
        Behaviour seen{};

        seen.createsMissing = open(missing, c.code) != nullptr;
        if (!seen.createsMissing) {
            EXPECT_EQ(contents(missing), std::nullopt) << "a create that returned null left a file behind";
        }

        put(existing, "hello");
        {
            StubPtr stub = open(existing, c.code);
            ASSERT_NE(stub, nullptr) << "create of an existing file failed";
        }
        seen.truncates = contents(existing) == "";

        put(existing, "hello");
        {
            StubPtr stub = open(existing, c.code);
            ASSERT_NE(stub, nullptr) << "create of an existing file failed";
            char got[5] = {};
            // A truncating mode left nothing to read: give it the bytes first.
            ASSERT_EQ(stub->seek(stub->handle, 0, SEEK_END), 0) << "seek(0, SEEK_END) must succeed";
            if (stub->tell(stub->handle) == 0) {
                stub->write(stub->handle, "hello", 5);
            }
            ASSERT_EQ(stub->seek(stub->handle, 0, SEEK_SET), 0) << "seek(0, SEEK_SET) must succeed";
            seen.reads = stub->read(stub->handle, got, 5) == 5 && std::memcmp(got, "hello", 5) == 0;
        }

        put(existing, "hello");
        {
            StubPtr stub = open(existing, c.code);
            ASSERT_NE(stub, nullptr) << "create of an existing file failed";
            // Two writes, each after a seek to the start: in an appending
            // mode both land at the end, otherwise the second overwrites the first.
            ASSERT_EQ(stub->seek(stub->handle, 0, SEEK_SET), 0) << "seek(0, SEEK_SET) must succeed";
            seen.writes = stub->write(stub->handle, "X", 1) == 1;
            ASSERT_EQ(stub->seek(stub->handle, 0, SEEK_SET), 0) << "seek(0, SEEK_SET) must succeed";
            stub->write(stub->handle, "Y", 1);
        }
        const std::optional<std::string> after = contents(existing);
        ASSERT_TRUE(after.has_value()) << "a file written through the pair must open with code 0";
        seen.appends = after->size() >= 2 && after->compare(after->size() - 2, 2, "XY") == 0;

        EXPECT_EQ(seen, c.expected) << "the code must act as its stream mode; after writing, the file held \""
                                    << *after << "\"";
    }
}

TEST_P(StubContract, ReadsStopShortAtTheEndAndEofFollowsReadsAndSeeks) {
    put("f", "0123456789");
    StubPtr s = open("f", 0);
    ASSERT_NE(s, nullptr);
    char buf[16] = {};

    EXPECT_EQ(s->tell(s->handle), 0) << "tell() straight after create with code 0 must be 0";
    ASSERT_EQ(s->read(s->handle, buf, 4), 4) << "read(4) of a 10-byte file must return 4";
    EXPECT_EQ(std::string(buf, 4), "0123") << "read(4) must return the first bytes";
    EXPECT_EQ(s->eof(s->handle), 0) << "eof() must be 0 while no read has run into the end";

    ASSERT_EQ(s->read(s->handle, buf, 10), 6) << "read(10) with 6 bytes left must return the 6 that remained";
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_NE(s->eof(s->handle), 0) << "eof() must be nonzero after a read ran into the end";
    EXPECT_EQ(s->read(s->handle, buf, 1), 0) << "read(1) at the end must return 0";
    EXPECT_NE(s->eof(s->handle), 0) << "eof() must stay nonzero until a seek";

    ASSERT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0) << "seek(0, SEEK_CUR) must succeed";
    EXPECT_EQ(s->eof(s->handle), 0) << "a successful seek clears end-of-file";
    EXPECT_EQ(s->tell(s->handle), 10) << "tell() at the end must be the length";

    ASSERT_EQ(s->seek(s->handle, 0, SEEK_SET), 0) << "seek(0, SEEK_SET) must succeed";
    ASSERT_EQ(s->read(s->handle, buf, 10), 10) << "read(10) of exactly what remains must return 10";
    EXPECT_EQ(s->eof(s->handle), 0) << "eof() must be 0 after a read that was not short";
}

TEST_P(StubContract, SeekAndTellMeasureFromEachOrigin) {
    put("f", "0123456789");
    StubPtr s = open("f", 0);
    ASSERT_NE(s, nullptr);
    char c = 0;

    ASSERT_EQ(s->seek(s->handle, 0, SEEK_END), 0) << "seek(0, SEEK_END) must succeed";
    EXPECT_EQ(s->tell(s->handle), 10) << "tell() after seek(0, SEEK_END) must be the length";
    ASSERT_EQ(s->seek(s->handle, -3, SEEK_END), 0) << "seek(-3, SEEK_END) must succeed";
    ASSERT_EQ(s->read(s->handle, &c, 1), 1);
    EXPECT_EQ(c, '7') << "seek(-3, SEEK_END) must land 3 bytes before the end";
    ASSERT_EQ(s->seek(s->handle, -5, SEEK_CUR), 0) << "seek(-5, SEEK_CUR) must succeed";
    EXPECT_EQ(s->tell(s->handle), 3) << "seek(-5, SEEK_CUR) from 8 must land at 3";
    ASSERT_EQ(s->seek(s->handle, 2, SEEK_SET), 0) << "seek(2, SEEK_SET) must succeed";
    ASSERT_EQ(s->read(s->handle, &c, 1), 1);
    EXPECT_EQ(c, '2') << "seek(2, SEEK_SET) must land at 2";

    EXPECT_NE(s->seek(s->handle, -1, SEEK_SET), 0) << "seek(-1, SEEK_SET), before the start, must fail";
    EXPECT_NE(s->seek(s->handle, 0, 3), 0) << "seek with origin 3, no such origin, must fail";
    EXPECT_EQ(s->tell(s->handle), 3) << "a failed seek must not move the position";
}

TEST_P(StubContract, WritesReachTheFileByDeleteAndMixWithReadsAcrossSeeks) {
    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    put("big", big);
    EXPECT_EQ(contents("big"), big) << "70000 bytes written and deleted must read back as written";

    put("f", "abcdef");
    {
        StubPtr s = open("f", 3);
        ASSERT_NE(s, nullptr);
        char buf[8] = {};
        ASSERT_EQ(s->read(s->handle, buf, 2), 2);
        ASSERT_EQ(s->seek(s->handle, 0, SEEK_CUR), 0) << "seek(0, SEEK_CUR) between reading and writing";
        ASSERT_EQ(s->write(s->handle, "XY", 2), 2) << "write(2) with code 3 must report 2";
        ASSERT_EQ(s->seek(s->handle, 0, SEEK_SET), 0);
        ASSERT_EQ(s->read(s->handle, buf, 8), 6) << "read(8) of a 6-byte file must return 6";
        EXPECT_EQ(std::string(buf, 6), "abXYef") << "write(\"XY\") at 2 must overwrite in place";
        ASSERT_EQ(s->seek(s->handle, 3, SEEK_END), 0) << "seek(3, SEEK_END), past the end, must succeed";
        ASSERT_EQ(s->write(s->handle, "Z", 1), 1);
        EXPECT_EQ(s->tell(s->handle), 10) << "tell() after write(1) at 9 must be 10";
    }
    EXPECT_EQ(contents("f"), std::string("abXYef\0\0\0Z", 10)) << "a gap written past the end must read as zeros";

    StubPtr fresh = open("g", 4);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->write(fresh->handle, "abc", 3), 3);
    ASSERT_EQ(fresh->seek(fresh->handle, 0, SEEK_END), 0);
    EXPECT_EQ(fresh->tell(fresh->handle), 3) << "seek(0, SEEK_END) right after write(3) must count those bytes";
}

TEST_P(StubContract, NegativeLengthsTransferNothing) {
    put("f", "abcdef");
    {
        StubPtr s = open("f", 3);
        ASSERT_NE(s, nullptr);
        char buf[4] = {'?', '?', '?', '?'};
        ASSERT_EQ(s->read(s->handle, buf, 2), 2);
        buf[0] = buf[1] = '?';
        for (const std::int32_t length : {-1, -4096, INT32_MIN}) {
            SCOPED_TRACE("length " + std::to_string(length));
            EXPECT_EQ(s->read(s->handle, buf, length), 0) << "read with a negative length must return 0";
            EXPECT_EQ(std::string(buf, 4), "????") << "read with a negative length must not touch the buffer";
            EXPECT_EQ(s->write(s->handle, "zzzz", length), 0) << "write with a negative length must return 0";
            EXPECT_EQ(s->tell(s->handle), 2) << "a negative length must not move the position";
            EXPECT_EQ(s->eof(s->handle), 0) << "a negative length must not set end-of-file";
        }
    }
    EXPECT_EQ(contents("f"), "abcdef") << "a negative length must not change the file";
}

TEST_P(StubContract, EveryRecordCarriesFiveCallbacks) {
    put("f", "abc");
    StubPtr s = open("f", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->read, nullptr) << "the record's read is null";
    EXPECT_NE(s->write, nullptr) << "the record's write is null";
    EXPECT_NE(s->tell, nullptr) << "the record's tell is null";
    EXPECT_NE(s->seek, nullptr) << "the record's seek is null";
    EXPECT_NE(s->eof, nullptr) << "the record's eof is null";
}

TEST_P(StubContract, StubsOnDifferentFilesAreIndependent) {
    put("a", "AAAA");
    put("b", "BBBBBB");
    StubPtr a = open("a", 0);
    StubPtr b = open("b", 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    char buf[8] = {};
    ASSERT_EQ(a->read(a->handle, buf, 8), 4) << "read(8) of a 4-byte file must return 4";
    EXPECT_NE(a->eof(a->handle), 0);
    EXPECT_EQ(b->eof(b->handle), 0) << "end-of-file on one stub must not show on another";
    EXPECT_EQ(b->tell(b->handle), 0) << "reading one stub must not move another";
    ASSERT_EQ(b->read(b->handle, buf, 8), 6) << "read(8) of a 6-byte file must return 6";
    EXPECT_EQ(std::string(buf, 6), "BBBBBB") << "each stub must read its own file";
}

} // namespace zel
