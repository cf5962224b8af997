// The record's contract, as every pair must keep it. A failure names the
// rule it breaks first, then what was seen, in a line or two: never the
// whole of a file's bytes. Every check is fatal to its test, and so is a
// failed fixture step inside a helper: one flaw, one failure per test.
#include <zelIOStubContract.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace zel {

// Both hooks are optional. The plain one runs first, so setUpAt can count on what it prepared, and
// setUpAt also gets the scratch folder's path.
void StubContract::SetUp() {
    if (GetParam().setUp != nullptr) {
        GetParam().setUp();
    }
    if (GetParam().setUpAt != nullptr) {
        GetParam().setUpAt(scratch_.root());
    }
}

void StubContract::TearDown() {
    if (GetParam().tearDown != nullptr) {
        GetParam().tearDown();
    }
}

// The pair's own del travels with the pointer, so a record is released by the pair that created
// it. The tests use scopes to release a writing stub before they look at the file. A null from
// create is passed on for the caller to check.
StubContract::StubPtr StubContract::open(const std::string &name, std::int32_t code) const {
    return StubPtr(GetParam().create(path(name).c_str(), code), Deleter{GetParam().del});
}

// A name generator in GoogleTest's form: the names must be unique among the pairs and hold just
// letters, digits and underscores.
std::string pairName(const ::testing::TestParamInfo<PairUnderTest> &info) {
    return info.param.name;
}

// Reads until a call returns something other than a full chunk. A 2500-byte file takes reads of
// 1000, 1000 and 500; one of exactly 1000 bytes takes a second read, which returns 0. A negative
// count adds nothing and ends the loop.
std::string readAll(zelStub *stub) {
    std::string all;
    for (;;) {
        // Zeroed each time: a pair that reports more than it read must show
        // defined bytes, not whatever the stack held.
        char chunk[1000] = {};
        const std::int32_t got = stub->read(stub->handle, chunk, sizeof chunk);
        all.append(chunk, static_cast<std::size_t>(got < 0 ? 0 : got));
        if (got != static_cast<std::int32_t>(sizeof chunk)) {
            return all;
        }
    }
}

// Opens the file afresh with code 0, so it sees what has reached the file and not what another
// stub still buffers. The opened flag keeps a missing file apart from an empty one, since both
// come back with no bytes.
StubContract::Contents StubContract::contents(const std::string &name) const {
    StubPtr stub = open(name, 0);
    if (stub == nullptr) {
        return {false, ""};
    }
    return {true, readAll(stub.get())};
}

namespace {

// One rule checked: whether it held, and if not, what to say.
struct Check {
    bool held;
    // May be filled in even when the rule held; ruleHolds then ignores it.
    std::string text;
};

// For EXPECT_PRED_FORMAT1, which prints exactly the message returned: the
// rule, not GoogleTest's account of the expression.
::testing::AssertionResult ruleHolds(const char * /*expression*/, const Check &check) {
    if (check.held) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << check.text;
}

// ASSERT macros return from the enclosing function, so this fits functions returning void. A
// Check{...} written in place needs its own parentheses, because the preprocessor would split it
// at the commas between the braces.
#define ZEL_ASSERT(check) ASSERT_PRED_FORMAT1(::zel::ruleHolds, check)
// A fixture step in a helper (put): its failure ends the test too, with
// the helper's own message as the only one.
#define ZEL_STEP(call)                                                                                      \
    do {                                                                                                    \
        call;                                                                                               \
        if (::testing::Test::HasFatalFailure()) {                                                           \
            return;                                                                                         \
        }                                                                                                   \
    } while (false)

// A code as given and, where it differs, the low three bits that count.
std::string codeName(std::int32_t code) {
    // The mask is taken on the unsigned value, so negative codes work too: -253 is 0xFFFFFF03,
    // whose low bits give "code -253, mode 3". Code 3 equals its mode and prints as "code 3"
    // alone.
    const std::int32_t mode = static_cast<std::int32_t>(static_cast<std::uint32_t>(code) & 7u);
    return "code " + std::to_string(code) + (code == mode ? "" : ", mode " + std::to_string(mode));
}

// Up to count bytes from an offset, as C-escaped text in quotes.
std::string shown(const std::string &bytes, std::size_t from, std::size_t count) {
    std::string out = "\"";
    // Clamped to the end of the string. An offset at the end gives an empty pair of quotes, which
    // is how a string that stopped early shows up in sameBytes.
    const std::size_t end = from + count < bytes.size() ? from + count : bytes.size();
    for (std::size_t i = from; i < end; ++i) {
        // Without the unsigned type, a byte such as 0x80 could turn negative and print as more
        // than two hex digits.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out + "\"";
}

// Takes long long so that 32-bit results and buffer sizes compare without narrowing.
Check equals(long long got, long long expected, const std::string &rule) {
    if (got == expected) {
        return {true, ""};
    }
    return {false, rule + " (expected " + std::to_string(expected) + ", got " + std::to_string(got) + ")"};
}

// A seek the test needs to succeed: the rule it breaks is "0 on success".
Check seekSucceeds(std::int32_t result, const std::string &call) {
    if (result == 0) {
        return {true, ""};
    }
    std::string text = "seek returns 0 on success; " + call + " returned " + std::to_string(result);
    // A positive result suggests a callback that answers as lseek does: seek(4, SEEK_SET)
    // returning 4 gets this hint.
    if (result > 0) {
        text += ": is it returning the new position?";
    }
    return {false, text};
}

// Any nonzero result counts as failure, whatever its sign. The text is built in either case and
// matters when the result is 0.
Check seekFails(std::int32_t result, const std::string &call) {
    return {result != 0, "seek returns nonzero on failure; " + call + " returned 0"};
}

// End-of-file as the record defines it: set by a read that ran into the end.
Check eofIs(std::int32_t got, bool set, const std::string &when) {
    // The callback may return any nonzero value for true, so the result is reduced to a bool
    // before it is compared.
    if ((got != 0) == set) {
        return {true, ""};
    }
    if (set) {
        return {false, "eof is nonzero once a read has run into the end; got 0 " + when};
    }
    return {false, "eof is 0 until a read runs into the end; got " + std::to_string(got) + " " + when};
}

// Lengths, then the first difference with a few bytes on either side.
Check sameBytes(const std::string &got, const std::string &expected, const std::string &rule) {
    if (got == expected) {
        return {true, ""};
    }
    // Stops at the end of the shorter string when one is a prefix of the other: "abc" against
    // "abcd" differs at offset 3.
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) {
        ++at;
    }
    // Starts up to 8 bytes before the difference, without going below 0. A difference at offset 20
    // shows the 16 bytes from offset 12, so 8 lie before it and 8 begin at it.
    const std::size_t from = at < 8 ? 0 : at - 8;
    std::ostringstream text;
    text << rule << "\n  " << got.size() << " bytes, expected " << expected.size() << "; first difference at offset "
         << at << ": got " << shown(got, from, 16) << ", expected " << shown(expected, from, 16)
         << (from > 0 ? " (from offset " + std::to_string(from) + ")" : "");
    return {false, text.str()};
}

Check fileHolds(bool opened, const std::string &got, const std::string &expected,
                const std::string &rule) {
    // Reported apart from a byte mismatch; otherwise a file that cannot be opened would look like
    // an empty one.
    if (!opened) {
        return {false, rule + "\n  the file does not open with code 0"};
    }
    return sameBytes(got, expected, rule);
}

// What an open-mode code does, found out by using it.
struct Behaviour {
    // Create returned a stub for a name that had no file.
    bool createsMissing;
    // Opening and releasing the stub, with no write, left the file empty.
    bool truncates;
    // The five bytes came back through the same stub, after it wrote them itself if the file was
    // empty.
    bool reads;
    // A one-byte write reported 1. What reached the file is checked separately.
    bool writes;
    // Writes landed at the end although a seek to the start came before each.
    bool appends;
    bool operator==(const Behaviour &o) const {
        return createsMissing == o.createsMissing && truncates == o.truncates && reads == o.reads &&
               writes == o.writes && appends == o.appends;
    }
};

std::string describe(const Behaviour &b) {
    std::string out;
    // Puts a comma before all but the first item and "no" before a trait that is absent, so kRead
    // reads "no create, no truncate, read, no write, no append".
    const auto add = [&out](bool yes, const char *what) { out += std::string(out.empty() ? "" : ", ") + (yes ? "" : "no ") + what; };
    add(b.createsMissing, "create");
    add(b.truncates, "truncate");
    add(b.reads, "read");
    add(b.writes, "write");
    add(b.appends, "append");
    return out;
}

// The values stand in the field order of Behaviour: create, truncate, read, write, append.
constexpr Behaviour kRead{false, false, true, false, false};    // rb
constexpr Behaviour kWrite{true, true, false, true, false};     // wb
constexpr Behaviour kAppend{true, false, false, true, true};    // ab
constexpr Behaviour kReadPlus{false, false, true, true, false}; // rb+
constexpr Behaviour kWritePlus{true, true, true, true, false};  // wb+
constexpr Behaviour kAppendPlus{true, false, true, true, true}; // ab+

const char *const kReadOnlySkip =
    "the pair is declared read-only (ZEL_READ_ONLY_STUB_CONTRACT): the rules of writing do not apply";

} // namespace

// Gives a test its starting file. A read-only pair cannot write one, so supply makes it from the
// full path; other pairs write it with code 1, which also empties an earlier file of that name.
// The stub is released on return, so callers can open the file at once. The size must fit in 32
// bits. Call it through ZEL_STEP, since a failure here returns from put alone.
void StubContract::put(const std::string &name, const std::string &bytes) const {
    if (readOnly()) {
        GetParam().supply(path(name), bytes);
        return;
    }
    StubPtr stub = open(name, 1);
    ZEL_ASSERT((Check{stub != nullptr, "create with code 1 (\"wb\") must create a missing file; it returned null"}));
    ZEL_ASSERT(equals(stub->write(stub->handle, bytes.data(), static_cast<std::int32_t>(bytes.size())),
                     static_cast<long long>(bytes.size()), "write must report every byte written"));
}

// Measures each trait with its own open on a file reset to "hello", then compares all five with
// the table. The probes cannot share a stub or a file, because truncating or writing in one would
// change what the next one sees.
TEST_P(StubContract, OpenModeCodesBehaveAsTheirStreamModes) {
    // The low three bits choose the mode, and the rest must be ignored: 9 acts as 1, 13 as 5, and
    // INT32_MIN | 4 as 4. Modes 6 and 7 read, which is why INT32_MAX and -1, both ending in 7, are
    // expected to read.
    const struct {
        std::int32_t code;
        Behaviour expected;
    } cases[] = {
        {0, kRead},         {1, kWrite},      {2, kAppend},        {3, kReadPlus},
        {4, kWritePlus},    {5, kAppendPlus}, {6, kRead},          {7, kRead},
        {8, kRead},         {9, kWrite},      {13, kAppendPlus},   {0x7FFFFF00 | 3, kReadPlus},
        {INT32_MAX, kRead}, {-1, kRead},      {INT32_MIN, kRead},  {INT32_MIN | 4, kWritePlus},
        {-253, kReadPlus},
    };
    int index = 0;
    for (const auto &c : cases) {
        const std::string code = codeName(c.code);
        // Each case has its own two names, so a file created by an earlier code cannot make this
        // one's missing file exist. The number advances on the next line, after both names have
        // used it.
        const std::string missing = "missing" + std::to_string(index);
        const std::string existing = "existing" + std::to_string(index++);

        if (readOnly() && c.expected.writes) {
            // A read-only pair may refuse a code that writes (null) or open
            // the file and transfer nothing: the record allows both, a null
            // create and a short write. Either way the file stays as it was
            // and a missing one stays missing.
            ZEL_ASSERT((Check{open(missing, c.code) == nullptr,
                              "a read-only pair creates nothing: " + code + " on a missing file returned a stub"}));
            ZEL_ASSERT((Check{!contents(missing).opened, "a refused open creates nothing: " + code +
                                                             " on a missing file returned null yet left a file"}));
            ZEL_STEP(put(existing, "hello"));
            {
                StubPtr stub = open(existing, c.code);
                if (stub != nullptr) {
                    ZEL_ASSERT(equals(stub->write(stub->handle, "X", 1), 0,
                                      "a read-only pair writes nothing: write(1) with " + code + " must return 0"));
                }
            }
            // Read after the block above has released its stub, so a write held back until then
            // would show.
            const Contents after = contents(existing);
            ZEL_ASSERT(fileHolds(after.opened, after.bytes, "hello",
                                 "a read-only pair changes nothing: the file after an open with " + code));
            continue;
        }

        Behaviour seen{};
        // The temporary stub is released at the end of this statement, before the name is used
        // again.
        seen.createsMissing = open(missing, c.code) != nullptr;
        if (!seen.createsMissing) {
            ZEL_ASSERT((Check{!contents(missing).opened, "a refused open creates nothing: " + code +
                                                             " on a missing file returned null yet left a file"}));
        }

        ZEL_STEP(put(existing, "hello"));
        {
            StubPtr stub = open(existing, c.code);
            ZEL_ASSERT((Check{stub != nullptr, code + " must open an existing file; it returned null"}));
        }
        // The stub above did nothing but open and close, so an empty file here can come from the
        // open alone.
        const Contents kept = contents(existing);
        seen.truncates = kept.opened && kept.bytes.empty();

        // A truncating code has just emptied the file, so the bytes are put back before the next
        // probe.
        ZEL_STEP(put(existing, "hello"));
        {
            StubPtr stub = open(existing, c.code);
            ZEL_ASSERT((Check{stub != nullptr, code + " must open an existing file; it returned null"}));
            char got[5] = {};
            // A truncating mode left nothing to read: give it the bytes first.
            ZEL_ASSERT(seekSucceeds(stub->seek(stub->handle, 0, SEEK_END), "seek(0, SEEK_END)"));
            if (stub->tell(stub->handle) == 0) {
                stub->write(stub->handle, "hello", 5);
            }
            // Besides going back to the start, this is the repositioning that C streams require
            // between a write and a read.
            ZEL_ASSERT(seekSucceeds(stub->seek(stub->handle, 0, SEEK_SET), "seek(0, SEEK_SET)"));
            // Both the count and the bytes must be right. A mode that cannot read, such as wb, is
            // expected to fail here, so the result is recorded and not asserted.
            seen.reads = stub->read(stub->handle, got, 5) == 5 && std::memcmp(got, "hello", 5) == 0;
        }

        ZEL_STEP(put(existing, "hello"));
        {
            StubPtr stub = open(existing, c.code);
            ZEL_ASSERT((Check{stub != nullptr, code + " must open an existing file; it returned null"}));
            // Two writes, each after a seek to the start: in an appending
            // mode both land at the end, otherwise the second overwrites the first.
            ZEL_ASSERT(seekSucceeds(stub->seek(stub->handle, 0, SEEK_SET), "seek(0, SEEK_SET)"));
            seen.writes = stub->write(stub->handle, "X", 1) == 1;
            ZEL_ASSERT(seekSucceeds(stub->seek(stub->handle, 0, SEEK_SET), "seek(0, SEEK_SET)"));
            // The count is not checked, since the file shows the effect: "helloXY" for an
            // appending mode, "Yello" for rb+, and "Y" for a mode that truncated on opening.
            stub->write(stub->handle, "Y", 1);
        }
        // Reopened with code 0, because the code under test may be unable to read.
        const Contents after = contents(existing);
        ZEL_ASSERT((Check{after.opened, "a file written through the pair must open with code 0"}));
        if (!c.expected.writes) {
            // Whatever write returned: a reading code leaves the bytes alone.
            ZEL_ASSERT(fileHolds(after.opened, after.bytes, "hello",
                                 "a reading code changes nothing: the file after writes through " + code));
        }
        // The length test comes first: for the one-byte file a truncating mode leaves, size minus
        // 2 would wrap around and compare would throw.
        seen.appends = after.bytes.size() >= 2 && after.bytes.compare(after.bytes.size() - 2, 2, "XY") == 0;

        ZEL_ASSERT((Check{seen == c.expected, code + " must act as its stream mode: " + describe(c.expected) +
                                                  "; it does " + describe(seen)}));
    }
}

// Follows one stub through a 10-byte file. As with a C stream, end-of-file records that a read
// asked for more than was left; it does not say where the position is. The steps depend on one
// another, as each starts where the last one stopped.
TEST_P(StubContract, ReadsStopShortAtTheEndAndEofFollowsReadsAndSeeks) {
    ZEL_STEP(put("f", "0123456789"));
    StubPtr s = open("f", 0);
    ZEL_ASSERT((Check{s != nullptr, "code 0 must open an existing file; it returned null"}));
    char buf[16] = {};

    ZEL_ASSERT(eofIs(s->eof(s->handle), false, "right after the open"));
    ZEL_ASSERT(equals(s->tell(s->handle), 0, "tell() straight after create with code 0 must be 0"));
    ZEL_ASSERT(equals(s->read(s->handle, buf, 4), 4, "read(4) of a 10-byte file must return 4"));
    ZEL_ASSERT(sameBytes(std::string(buf, 4), "0123", "read(4) must return the first bytes"));
    ZEL_ASSERT(eofIs(s->eof(s->handle), false, "after read(4) of 10 bytes"));

    // 4 + 6 reaches offset 10, but nothing beyond it was asked for, so eof must stay 0. A pair
    // that compares position with length fails on the next check.
    ZEL_ASSERT(equals(s->read(s->handle, buf, 6), 6, "read(6) of exactly the 6 bytes left must return 6"));
    ZEL_ASSERT(eofIs(s->eof(s->handle), false,
                     "after a read that ended exactly at the end (is it reporting the position at the end?)"));
    // Goes back to leave 6 bytes, so that the next read has to run into the end.
    ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 4, SEEK_SET), "seek(4, SEEK_SET)"));

    ZEL_ASSERT(equals(s->read(s->handle, buf, 10), 6, "read(10) with 6 bytes left must return the 6 that remained"));
    ZEL_ASSERT(sameBytes(std::string(buf, 6), "456789", "a short read must return the bytes that remained"));
    ZEL_ASSERT(eofIs(s->eof(s->handle), true, "after a read ran into the end"));
    ZEL_ASSERT(equals(s->read(s->handle, buf, 1), 0, "read(1) at the end must return 0"));
    ZEL_ASSERT(eofIs(s->eof(s->handle), true, "after a second read at the end: only a seek clears it"));

    // Moves by nothing, which shows that the seek itself clears the flag and not a change of
    // position.
    ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 0, SEEK_CUR), "seek(0, SEEK_CUR)"));
    ZEL_ASSERT(eofIs(s->eof(s->handle), false, "after a successful seek, which clears it"));
    ZEL_ASSERT(equals(s->tell(s->handle), 10, "tell() at the end must be the length"));
}

TEST_P(StubContract, SeekAndTellMeasureFromEachOrigin) {
    // Each byte is the digit of its own offset, so a byte read back tells where the seek landed.
    ZEL_STEP(put("f", "0123456789"));
    StubPtr s = open("f", 0);
    ZEL_ASSERT((Check{s != nullptr, "code 0 must open an existing file; it returned null"}));
    char c = 0;

    ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 0, SEEK_END), "seek(0, SEEK_END)"));
    ZEL_ASSERT(equals(s->tell(s->handle), 10, "tell() after seek(0, SEEK_END) must be the length"));
    // 10 - 3 = 7, so the read returns "7" and leaves the position at 8, where the relative seek
    // below starts.
    ZEL_ASSERT(seekSucceeds(s->seek(s->handle, -3, SEEK_END), "seek(-3, SEEK_END)"));
    ZEL_ASSERT(equals(s->read(s->handle, &c, 1), 1, "read(1) 3 bytes before the end must return 1"));
    ZEL_ASSERT(sameBytes(std::string(1, c), "7", "seek(-3, SEEK_END) must land 3 bytes before the end"));
    ZEL_ASSERT(seekSucceeds(s->seek(s->handle, -5, SEEK_CUR), "seek(-5, SEEK_CUR)"));
    ZEL_ASSERT(equals(s->tell(s->handle), 3, "seek(-5, SEEK_CUR) from 8 must land at 3"));
    // Moves back from 3 to an absolute offset, so a pair that adds the offset to the current
    // position would read "5" instead of "2".
    ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 2, SEEK_SET), "seek(2, SEEK_SET)"));
    ZEL_ASSERT(equals(s->read(s->handle, &c, 1), 1, "read(1) at 2 must return 1"));
    ZEL_ASSERT(sameBytes(std::string(1, c), "2", "seek(2, SEEK_SET) must land at 2"));

}

// Where readers commonly go wrong: before the start from each origin, past
// the end, the last 32-bit position, unknown origins.
TEST_P(StubContract, SeeksAtTheEdgesFailOrLandExactly) {
    ZEL_STEP(put("f", "0123456789"));
    StubPtr s = open("f", 0);
    ZEL_ASSERT((Check{s != nullptr, "code 0 must open an existing file; it returned null"}));
    char buf[4] = {};

    // For each origin, the nearest offset that falls before the start, then INT32_MIN. The nearest
    // ones catch an error by one: -4 from 3 and -11 from 10 both come to -1. INT32_MIN catches
    // 32-bit arithmetic that overflows, as it has no positive counterpart.
    const struct {
        std::int32_t offset;
        std::int32_t origin;
        const char *call;
    } refused[] = {
        {-1, SEEK_SET, "seek(-1, SEEK_SET), before the start,"},
        {INT32_MIN, SEEK_SET, "seek(INT32_MIN, SEEK_SET), before the start,"},
        {-4, SEEK_CUR, "seek(-4, SEEK_CUR) from 3, before the start,"},
        {INT32_MIN, SEEK_CUR, "seek(INT32_MIN, SEEK_CUR) from 3, before the start,"},
        {-11, SEEK_END, "seek(-11, SEEK_END) on 10 bytes, before the start,"},
        {INT32_MIN, SEEK_END, "seek(INT32_MIN, SEEK_END), before the start,"},
        {0, 3, "seek(0, 3), with no such origin,"},
        {0, -1, "seek(0, -1), with no such origin,"},
        {1, INT32_MAX, "seek(1, INT32_MAX), with no such origin,"},
    };
    for (const auto &r : refused) {
        // At 3 by a read, so a stream has read ahead of the position.
        ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 2, SEEK_SET), "seek(2, SEEK_SET)"));
        // Leaves the position at 3, the value the relative cases count on and the one that must
        // survive the refusal.
        ZEL_ASSERT(equals(s->read(s->handle, buf, 1), 1, "read(1) at 2 must return 1"));
        ZEL_ASSERT(seekFails(s->seek(s->handle, r.offset, r.origin), r.call));
        ZEL_ASSERT(equals(s->tell(s->handle), 3, std::string("a failed seek must not move the position: ") + r.call));
    }

    // Past the end: the pair may refuse; if it moves, nothing is there.
    ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 3, SEEK_SET), "seek(3, SEEK_SET)"));
    // Either answer is allowed, but it must be consistent: success means position 10 + 5 = 15 with
    // nothing to read, and refusal means still at 3.
    if (s->seek(s->handle, 5, SEEK_END) == 0) {
        ZEL_ASSERT(equals(s->tell(s->handle), 15, "tell() after seek(5, SEEK_END) on 10 bytes must be 15"));
        ZEL_ASSERT(equals(s->read(s->handle, buf, 4), 0, "read(4) past the end must return 0"));
        ZEL_ASSERT(eofIs(s->eof(s->handle), true, "after a read past the end"));
    } else {
        ZEL_ASSERT(equals(s->tell(s->handle), 3, "a failed seek must not move the position: seek(5, SEEK_END)"));
    }
    // From the end, after a seek past it: the length, not the position.
    if (s->seek(s->handle, 100, SEEK_SET) == 0) {
        ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 0, SEEK_END), "seek(0, SEEK_END) after seek(100, SEEK_SET)"));
        // A pair that takes the end to be wherever the position has got to would report 100.
        ZEL_ASSERT(equals(s->tell(s->handle), 10,
                          "seek(0, SEEK_END) measures from the length, not the position: tell() after "
                          "seek(100, SEEK_SET), seek(0, SEEK_END) on 10 bytes"));
    }

    // The last position tell can say, then one past it: -1, never a
    // wrapped value; or the seek fails and the position stays.
    if (s->seek(s->handle, INT32_MAX, SEEK_SET) == 0) {
        // 2147483647 still fits the 32-bit result, so it must be reported exactly. A pair that
        // refuses this seek skips the whole block without a failure.
        ZEL_ASSERT(equals(s->tell(s->handle), INT32_MAX, "tell() after seek(INT32_MAX, SEEK_SET)"));
        if (s->seek(s->handle, 1, SEEK_CUR) == 0) {
            // The position is now 2147483648, which would wrap to INT32_MIN in 32 bits.
            ZEL_ASSERT(equals(s->tell(s->handle), -1,
                              "tell() past 2^31 - 1 must be -1: after seek(INT32_MAX, SEEK_SET), seek(1, SEEK_CUR)"));
            ZEL_ASSERT(equals(s->read(s->handle, buf, 4), 0, "read(4) past the end must return 0"));
        } else {
            ZEL_ASSERT(equals(s->tell(s->handle), INT32_MAX,
                              "a failed seek must not move the position: seek(1, SEEK_CUR) at INT32_MAX"));
        }
    }
}

TEST_P(StubContract, WritesReachTheFileByDeleteAndMixWithReadsAcrossSeeks) {
    if (readOnly()) {
        GTEST_SKIP() << kReadOnlySkip;
    }
    // 70000 is more than 16 bits can count, so a length cut to 16 bits shows up. It is also a
    // multiple of readAll's 1000-byte chunk, so reading it back ends with a read that returns 0.
    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The i / 251 term keeps the pattern from repeating every 256 bytes: offset 0 holds 0 and
        // offset 256 holds 1. A block that is repeated or misplaced therefore differs.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    ZEL_STEP(put("big", big));
    const Contents bigBack = contents("big");
    ZEL_ASSERT(fileHolds(bigBack.opened, bigBack.bytes, big,
                         "70000 bytes written and deleted must read back as written"));

    ZEL_STEP(put("f", "abcdef"));
    {
        // In a block of its own, so the stub is released before the file is read back below.
        StubPtr s = open("f", 3);
        ZEL_ASSERT((Check{s != nullptr, "code 3 (\"rb+\") must open an existing file; it returned null"}));
        char buf[8] = {};
        ZEL_ASSERT(equals(s->read(s->handle, buf, 2), 2, "read(2) of a 6-byte file must return 2"));
        // The position stays at 2, but a C stream opened for update needs a positioning call
        // between a read and a write.
        ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 0, SEEK_CUR), "seek(0, SEEK_CUR) between reading and writing"));
        ZEL_ASSERT(equals(s->write(s->handle, "XY", 2), 2, "write(2) with code 3 must report 2"));
        ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 0, SEEK_SET), "seek(0, SEEK_SET)"));
        // Asks for more than the file holds, so the 6 also shows that the write did not lengthen
        // it.
        ZEL_ASSERT(equals(s->read(s->handle, buf, 8), 6, "read(8) of a 6-byte file must return 6"));
        ZEL_ASSERT(sameBytes(std::string(buf, 6), "abXYef", "write(\"XY\") at 2 must overwrite in place"));
        // Moves to 6 + 3 = 9. Unlike the edge test, where a pair may refuse to go past the end,
        // this one needs the seek to succeed.
        ZEL_ASSERT(seekSucceeds(s->seek(s->handle, 3, SEEK_END), "seek(3, SEEK_END), past the end,"));
        ZEL_ASSERT(equals(s->write(s->handle, "Z", 1), 1, "write(1) past the end must report 1"));
        ZEL_ASSERT(equals(s->tell(s->handle), 10, "tell() after write(1) at 9 must be 10"));
    }
    const Contents back = contents("f");
    // The length is given because the string would otherwise stop at its first zero byte: 6
    // letters, 3 zeros for offsets 6 to 8, and the Z at 9.
    ZEL_ASSERT(fileHolds(back.opened, back.bytes, std::string("abXYef\0\0\0Z", 10),
                         "a gap written past the end must read as zeros"));

    StubPtr fresh = open("g", 4);
    ZEL_ASSERT((Check{fresh != nullptr, "code 4 (\"wb+\") must create a missing file; it returned null"}));
    ZEL_ASSERT(equals(fresh->write(fresh->handle, "abc", 3), 3, "write(3) with code 4 must report 3"));
    ZEL_ASSERT(seekSucceeds(fresh->seek(fresh->handle, 0, SEEK_END), "seek(0, SEEK_END)"));
    // The stub is still open, so the three bytes may sit in a buffer. The end must include them
    // before they reach the file.
    ZEL_ASSERT(equals(fresh->tell(fresh->handle), 3, "seek(0, SEEK_END) right after write(3) must count those bytes"));
}

TEST_P(StubContract, NegativeLengthsTransferNothing) {
    ZEL_STEP(put("f", "abcdef"));
    {
        // Read and write on one stub; a read-only pair's stub reads.
        const std::int32_t code = readOnly() ? 0 : 3;
        StubPtr s = open("f", code);
        ZEL_ASSERT((Check{s != nullptr, codeName(code) + " must open an existing file"}));
        char buf[4] = {'?', '?', '?', '?'};
        // Moves off the start, so that a position shifted either way by a negative length would
        // show.
        ZEL_ASSERT(equals(s->read(s->handle, buf, 2), 2, "read(2) of a 6-byte file must return 2"));
        // Puts back the marks that the read replaced; the comparison below needs all four.
        buf[0] = buf[1] = '?';
        // Turned into an unsigned size, each of these becomes a huge count, which is the mistake
        // the loop looks for.
        for (const std::int32_t length : {-1, -4096, INT32_MIN}) {
            const std::string call = "(" + std::to_string(length) + ")";
            ZEL_ASSERT(equals(s->read(s->handle, buf, length), 0, "a negative length reads nothing: read" + call));
            ZEL_ASSERT(sameBytes(std::string(buf, 4), "????", "a negative length leaves the buffer alone: read" + call));
            ZEL_ASSERT(equals(s->write(s->handle, "zzzz", length), 0, "a negative length writes nothing: write" + call));
            ZEL_ASSERT(equals(s->tell(s->handle), 2, "a negative length does not move the position"));
            ZEL_ASSERT(eofIs(s->eof(s->handle), false, "after read" + call + ", which transfers nothing"));
        }
    }
    // The stub is gone by now, so bytes it had buffered by mistake would be in the file.
    const Contents after = contents("f");
    ZEL_ASSERT(fileHolds(after.opened, after.bytes, "abcdef", "a negative length does not change the file"));
}

TEST_P(StubContract, EveryRecordCarriesFiveCallbacks) {
    ZEL_STEP(put("f", "abc"));
    StubPtr s = open("f", 0);
    ZEL_ASSERT((Check{s != nullptr, "code 0 must open an existing file; it returned null"}));
    ZEL_ASSERT((Check{s->read != nullptr, "every record carries its five callbacks: read is null"}));
    // Required even though the stub was opened for reading: a caller may call write without
    // testing the pointer and gets a count of 0.
    ZEL_ASSERT((Check{s->write != nullptr, "every record carries its five callbacks: write is null"}));
    ZEL_ASSERT((Check{s->tell != nullptr, "every record carries its five callbacks: tell is null"}));
    ZEL_ASSERT((Check{s->seek != nullptr, "every record carries its five callbacks: seek is null"}));
    ZEL_ASSERT((Check{s->eof != nullptr, "every record carries its five callbacks: eof is null"}));
}

TEST_P(StubContract, StubsOnDifferentFilesAreIndependent) {
    // The files differ in length and in letter, so a mix-up shows in the count as well as in the
    // bytes.
    ZEL_STEP(put("a", "AAAA"));
    ZEL_STEP(put("b", "BBBBBB"));
    StubPtr a = open("a", 0);
    StubPtr b = open("b", 0);
    ZEL_ASSERT((Check{a != nullptr && b != nullptr, "code 0 must open an existing file; it returned null"}));
    // Larger than either file, so one read(8) runs each stub into its end.
    char buf[8] = {};
    ZEL_ASSERT(equals(a->read(a->handle, buf, 8), 4, "read(8) of a 4-byte file must return 4"));
    ZEL_ASSERT(eofIs(a->eof(a->handle), true, "after a read ran into the end"));
    // The first stub has reached its end while this one has not been read. A position or end flag
    // shared between stubs would show here or in the next check.
    ZEL_ASSERT(eofIs(b->eof(b->handle), false, "on one stub after another stub's read ran into its end"));
    ZEL_ASSERT(equals(b->tell(b->handle), 0, "reading one stub must not move another"));
    ZEL_ASSERT(equals(b->read(b->handle, buf, 8), 6, "read(8) of a 6-byte file must return 6"));
    ZEL_ASSERT(sameBytes(std::string(buf, 6), "BBBBBB", "each stub must read its own file"));
}

} // namespace zel
