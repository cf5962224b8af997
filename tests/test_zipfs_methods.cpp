// The zip pair's methods beyond stored and deflated, through its entry
// reader: streams made here by each format's own library (where this build
// reads the method; elsewhere the rows are skipped, and the tools' archives
// test the refusal), read anywhere, checked, and bounded on hostile input.
#include <zelIOStub/zipfs.h>

#include "support/native.h"
#include "support/packs.h"
#include "support/zipwriter.h"
#include "../pairs/src/zipfs/parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstring>
#include <random>
#include <string>
#include <vector>


namespace {

using ziptest::deflated;
using ziptest::packAs;

struct Method {
    uint16_t number;
    const char *name;
    size_t piece;  // frames, streams of this many bytes
    bool restarts; // whether a read far behind the stream starts near it
};

const Method kMethods[] = {
    {zipfs::kZstd, "zstd", 100000, true},
    {zipfs::kBzip2, "bzip2", 100000, true},
    {zipfs::kXz, "xz", 100000, true},
    {zipfs::kLzma, "lzma", SIZE_MAX, false},
};

zipfs::Entry entryOf(uint16_t method, const std::string &packed, const std::string &bytes) {
    return {0, packed.size(), bytes.size(), ziptest::crcOf(bytes), method, 0};
}

// Reads [at, at + length) in pieces of `piece`: the bytes, and the cause
// of the read that stopped short.
std::string readRange(zipfs::Reader &reader, uint64_t at, size_t length, size_t piece, int &cause) {
    std::string out;
    std::string chunk(piece, '\0');
    cause = 0;
    while (out.size() < length) {
        const size_t got = reader.read(at + out.size(), &chunk[0], std::min(piece, length - out.size()), cause);
        out.append(chunk, 0, got);
        if (got == 0 || cause != 0) {
            break;
        }
    }
    return out;
}

// Every method reads back whole and anywhere; the ones whose streams have
// places to start again from resume a read far behind the stream near its
// target, the others from the entry's start (what the header says a seek
// back costs).
TEST(ZipMethods, EachReadsBackAnywhereAndSeeksAtItsStatedCost) {
    const std::string bytes = ziptest::sample(700000, 5);
    int ran = 0;
    for (const Method &method : kMethods) {
        SCOPED_TRACE(method.name);
        const std::string packed = packAs(method.number, bytes, method.piece);
        if (packed.empty()) {
            EXPECT_EQ(zipfsReadsMethod(method.number), 0);
            continue;
        }
        ++ran;
        EXPECT_EQ(zipfsReadsMethod(method.number), 1);
        const zipfs::Entry entry = entryOf(method.number, packed, bytes);
        zipfs::MemorySource source(packed.data(), packed.size());
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        for (const size_t piece : {size_t{1} << 20, size_t{4093}}) {
            EXPECT_TRUE(readRange(reader, 0, bytes.size() + 1, piece, cause) == bytes) << piece;
            EXPECT_EQ(cause, 0) << std::strerror(cause);
        }
        EXPECT_EQ(reader.checkpoints() != 0, method.restarts);
        std::mt19937 random(7);
        for (int i = 0; i < 30; ++i) {
            const size_t at = random() % bytes.size();
            const uint64_t before = reader.produced();
            const std::string got = readRange(reader, at, 4096, 4096, cause);
            ASSERT_TRUE(got == bytes.substr(at, 4096)) << "at " << at;
            // A read behind where the stream stands starts again at the
            // checkpoint before it (at most a spacing and a piece back), or
            // at the entry's start.
            const uint64_t cost = reader.produced() - before;
            if (method.restarts) {
                EXPECT_LE(cost, zipfs::Reader::kSpacing + method.piece + 262144) << "at " << at;
            } else {
                EXPECT_LE(cost, at + 262144) << "at " << at;
            }
        }
    }
    if (ran == 0) {
        GTEST_SKIP() << "this build reads none of bzip2, LZMA, xz and zstd";
    }
}

// Numbers that are no zip method, whatever their low 16 bits say.
TEST(ZipMethods, NumbersOutsideZipsRangeAreNoMethod) {
    for (const int32_t number : {-1, -65536 + 8, 65536 + 8, INT32_MIN, INT32_MAX, 1, 99}) {
        EXPECT_EQ(zipfsReadsMethod(number), 0) << number;
    }
    EXPECT_EQ(zipfsReadsMethod(ZIPFS_STORED), 1);
    EXPECT_EQ(zipfsReadsMethod(ZIPFS_DEFLATED), 1);
}

// Streams of the shapes writers make that read back whole: zip's LZMA with
// its end marker or ending at the directory's size alone (as 7-Zip writes
// it by default); a bzip2 block at level 9 of runs of four identical
// bytes, each of which bzip2 writes as five, so 90,000 bytes stand for a
// block of 112,500, past level 1's 100,000 (the level the pair hands
// libbz2 allows for the growth).
#if defined(ZEL_ZIPFS_LZMA) || defined(ZEL_ZIPFS_BZIP2)
TEST(ZipMethods, StreamsOfEveryShapeWritersMakeReadBackWhole) {
    const std::string text = ziptest::sample(200000, 12);
    std::string runs;
    for (size_t i = 0; runs.size() < 90000; ++i) {
        runs.append(4, static_cast<char>('a' + i % 2));
    }
    struct Row {
        const char *what;
        uint16_t method;
        std::string packed;
        const std::string &bytes;
    };
    std::vector<Row> rows = {
        {"lzma with its end marker", zipfs::kLzma, packAs(zipfs::kLzma, text, SIZE_MAX, true), text},
        {"lzma without it", zipfs::kLzma, packAs(zipfs::kLzma, text, SIZE_MAX, false), text},
    };
#if defined(ZEL_ZIPFS_BZIP2)
    rows.push_back({"bzip2 runs of four at level 9", zipfs::kBzip2, ziptest::bzip2Of(runs, 9), runs});
#endif
    int ran = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.packed.empty()) {
            continue; // not this build's method
        }
        ++ran;
        const zipfs::Entry entry = entryOf(row.method, row.packed, row.bytes);
        zipfs::MemorySource source(row.packed.data(), row.packed.size());
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        EXPECT_TRUE(readRange(reader, 0, row.bytes.size() + 1, 65536, cause) == row.bytes);
        EXPECT_EQ(cause, 0) << std::strerror(cause);
    }
    EXPECT_GT(ran, 0);
}
#endif

// The same promises as deflate's: a wrong CRC, a stream shorter or longer
// than the directory's size, a stream cut short or damaged in its middle:
// never the entry to its end, and EIO.
TEST(ZipMethods, ADamagedStreamServesNothingPastTheDamage) {
    const std::string bytes = ziptest::sample(300000, 6);
    struct Damage {
        const char *what;
        int64_t sizeBy;     // the directory's size, off by this much
        uint32_t crcBy;     // its CRC, xored with this
        size_t cutBy;       // the stored bytes, this many cut from their end
        bool flipMiddle;    // a byte in the middle of the stored bytes flipped
    };
    const Damage damages[] = {
        {"a wrong CRC", 0, 1, 0, false},
        {"a size one short of the stream's", -1, 0, 0, false},
        {"a size one past the stream's", 1, 0, 0, false},
        {"the stream cut short", 0, 0, 7, false},
        {"a byte in the middle flipped", 0, 0, 0, true},
    };
    int ran = 0;
    for (const Method &method : kMethods) {
        const std::string good = packAs(method.number, bytes, method.piece);
        if (good.empty()) {
            continue;
        }
        ++ran;
        for (const Damage &damage : damages) {
            SCOPED_TRACE(std::string(method.name) + ": " + damage.what);
            std::string packed = good.substr(0, good.size() - damage.cutBy);
            if (damage.flipMiddle) {
                packed[packed.size() / 2] = static_cast<char>(packed[packed.size() / 2] ^ 0x55);
            }
            zipfs::Entry entry = entryOf(method.number, packed, bytes);
            entry.size = static_cast<uint64_t>(static_cast<int64_t>(entry.size) + damage.sizeBy);
            entry.crc ^= damage.crcBy;
            zipfs::MemorySource source(packed.data(), packed.size());
            zipfs::Reader reader(source, entry, 0);
            int cause = 0;
            const std::string got = readRange(reader, 0, static_cast<size_t>(entry.size) + 1, 65536, cause);
            EXPECT_LT(got.size(), entry.size) << "the whole entry was served";
            EXPECT_EQ(cause, EIO) << std::strerror(cause);
            // A damaged stream may decode to wrong bytes before its own
            // check or the CRC finds them, as deflate's may; the others
            // serve only the stream's own.
            if (!damage.flipMiddle) {
                EXPECT_TRUE(got == bytes.substr(0, got.size())) << "bytes that are not the entry's";
                // The bytes before the fault read back again, from the start.
                int again = 0;
                EXPECT_TRUE(readRange(reader, 0, got.size(), 4096, again) == got) << "the bytes before the fault";
                EXPECT_EQ(again, 0) << std::strerror(again);
            }
            // And the entry's end stays refused, read from anywhere: the
            // bytes before the fault at most, with EIO.
            const std::string tail = readRange(reader, entry.size - 10, 10, 10, cause);
            EXPECT_LT(tail.size(), 10u);
            EXPECT_EQ(cause, EIO) << std::strerror(cause);
        }
    }
    if (ran == 0) {
        GTEST_SKIP() << "this build reads none of bzip2, LZMA, xz and zstd";
    }
}

#if defined(ZEL_ZIPFS_BZIP2)
// A bzip2 stream of one block with its block CRC and its stream CRC both
// the true ones' complement: a block that fails its check, but one that
// libbz2, asked again after reporting it, passes (its CRC is finalised
// once more, so complemented back) together with the stream's end.
std::string bzip2WithComplementedCrcs(std::string packed) {
    const auto bit = [&](size_t at) { return (static_cast<uint8_t>(packed[at / 8]) >> (7 - at % 8)) & 1u; };
    const auto flip = [&](size_t at) { packed[at / 8] = static_cast<char>(packed[at / 8] ^ (0x80 >> (at % 8))); };
    for (size_t at = 10; at < 14; ++at) {
        packed[at] = static_cast<char>(~packed[at]); // byte-aligned after "BZh" and the block's magic
    }
    // The stream's end: 48 bits of magic, 32 of CRC, padding to a byte.
    for (size_t pad = 0; pad < 8; ++pad) {
        const size_t end = packed.size() * 8 - pad;
        uint64_t magic = 0;
        for (size_t at = end - 80; at < end - 32; ++at) {
            magic = magic << 1 | bit(at);
        }
        if (magic == 0x177245385090u) {
            for (size_t at = end - 32; at < end; ++at) {
                flip(at);
            }
            return packed;
        }
    }
    ADD_FAILURE() << "no end of stream found";
    return packed;
}
#endif

// Where a single xz stream's index starts: its footer, the last 12 bytes
// (CRC-32, the index's size in 4-byte units less one, flags, "YZ"), says.
size_t xzIndexAt(const std::string &xz) {
    const size_t footer = xz.size() - 12;
    return footer - (static_cast<size_t>(static_cast<uint8_t>(xz[footer + 4])) + 1) * 4;
}

// A stream whose own check fails (bzip2's block CRC, xz's block check,
// zstd's frame checksum) under a directory whose size and CRC-32 are the
// decoded bytes' own, as a hostile archive may make them: the entry's end
// is still refused. The libraries' reports of the damage come with the
// last bytes of a block, and a stream that went bad is never asked again.
TEST(ZipMethods, AStreamsOwnCheckHoldsWhereTheDirectorysCrcIsRight) {
    const std::string first = ziptest::sample(75000, 2);
    const std::string second = ziptest::sample(75000, 3);
    struct Row {
        const char *what;
        uint16_t method;
        std::string packed;
        size_t flip;       // the byte flipped, if any
        std::string bytes; // the entry's, when not the two samples
    };
    std::vector<Row> rows;
    if (zipfsReadsMethod(ZIPFS_BZIP2) != 0) {
        const std::string one = packAs(zipfs::kBzip2, first);
        const std::string two = packAs(zipfs::kBzip2, second);
        // "BZh" and the level, the block's magic (6 bytes), its CRC.
        rows.push_back({"bzip2: the first stream's block CRC", zipfs::kBzip2, one + two, 10, ""});
        rows.push_back({"bzip2: the second stream's block CRC", zipfs::kBzip2, one + two, one.size() + 10, ""});
#if defined(ZEL_ZIPFS_BZIP2)
        rows.push_back({"bzip2: the block's CRC and the stream's, each the true one's complement", zipfs::kBzip2,
                        bzip2WithComplementedCrcs(one), SIZE_MAX, first});
#endif
    }
    if (zipfsReadsMethod(ZIPFS_XZ) != 0) {
        const std::string xz = packAs(zipfs::kXz, first + second);
        // The block's CRC-64 ends where the index starts.
        rows.push_back({"xz: the block's CRC-64", zipfs::kXz, xz, xzIndexAt(xz) - 1, ""});
    }
#if defined(ZEL_ZIPFS_ZSTD)
    {
        ZSTD_CCtx *context = ZSTD_createCCtx();
        ASSERT_NE(context, nullptr);
        const std::string bytes = first + second;
        std::string zstd(ZSTD_compressBound(bytes.size()), '\0');
        ASSERT_EQ(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1)), 0u);
        const size_t n = ZSTD_compress2(context, &zstd[0], zstd.size(), bytes.data(), bytes.size());
        ZSTD_freeCCtx(context);
        ASSERT_EQ(ZSTD_isError(n), 0u);
        zstd.resize(n);
        rows.push_back({"zstd: the frame's checksum", zipfs::kZstd, zstd, zstd.size() - 1, ""});
    }
#endif
    if (rows.empty()) {
        GTEST_SKIP() << "this build reads none of bzip2, xz and zstd";
    }
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string bytes = row.bytes.empty() ? first + second : row.bytes;
        if (row.flip != SIZE_MAX) {
            row.packed[row.flip] = static_cast<char>(row.packed[row.flip] ^ 0x10);
        }
        const zipfs::Entry entry = entryOf(row.method, row.packed, bytes);
        for (const size_t piece : {size_t{65536}, size_t{1} << 20}) {
            zipfs::MemorySource source(row.packed.data(), row.packed.size());
            zipfs::Reader reader(source, entry, 0);
            int cause = 0;
            const std::string got = readRange(reader, 0, bytes.size() + 1, piece, cause);
            EXPECT_LT(got.size(), bytes.size()) << "the whole entry was served, in reads of " << piece;
            EXPECT_TRUE(got == bytes.substr(0, got.size()));
            EXPECT_EQ(cause, EIO) << std::strerror(cause);
        }
    }
}

#if defined(ZEL_ZIPFS_LZMA)
// An xz stream's own records past its blocks: the index (its CRC-32, its
// records against the blocks read), the footer (against the header and
// the index's size) and the padding after it. Each is damaged with its
// own CRC made good, so only the check of that record can find it; every
// block decodes and checks, and the tail of the entry is still refused.
TEST(ZipMethods, AnXzStreamsRecordsPastItsBlocksAreChecked) {
    const std::string bytes = ziptest::sample(120000, 4);
    const std::string good = packAs(zipfs::kXz, bytes);
    ASSERT_GT(good.size(), 40u);
    const size_t footer = good.size() - 12;
    const size_t index = xzIndexAt(good);
    const size_t indexSize = footer - index;
    ASSERT_EQ(good[index], '\0') << "not an index indicator";
    const auto fixIndex = [&](std::string &xz) {
        ziptest::set32(xz, footer - 4, ziptest::crcOf(xz.substr(index, indexSize - 4)));
    };
    const auto fixFooter = [&](std::string &xz) { ziptest::set32(xz, footer, ziptest::crcOf(xz.substr(footer + 4, 6))); };
    struct Damage {
        const char *what;
        void (*make)(std::string &xz, size_t index, size_t footer);
        bool indexCrc, footerCrc; // made good again
    };
    const Damage damages[] = {
        {"the index's CRC-32", [](std::string &xz, size_t, size_t f) { xz[f - 4] ^= 1; }, false, false},
        // The index's one record: its unpadded size, then its size, each
        // changed in its first byte's lowest bit (its length kept).
        {"the index's unpadded size", [](std::string &xz, size_t i, size_t) { xz[i + 2] ^= 1; }, true, false},
        {"the index's uncompressed size",
         [](std::string &xz, size_t i, size_t) {
             size_t at = i + 2;
             while ((static_cast<uint8_t>(xz[at]) & 0x80) != 0) {
                 ++at;
             }
             xz[at + 1] ^= 1;
         },
         true, false},
        {"the footer's index size", [](std::string &xz, size_t, size_t f) { xz[f + 4] ^= 1; }, false, true},
        {"the footer's check, not the header's", [](std::string &xz, size_t, size_t f) { xz[f + 9] ^= 0x0E; }, false,
         true},
        {"three bytes of padding", [](std::string &xz, size_t, size_t) { xz += std::string(3, '\0'); }, false, false},
    };
    ASSERT_EQ(good[index + 1], 1) << "one record";
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.what);
        std::string packed = good;
        damage.make(packed, index, footer);
        if (damage.indexCrc) {
            fixIndex(packed);
        }
        if (damage.footerCrc) {
            fixFooter(packed);
        }
        const zipfs::Entry entry = entryOf(zipfs::kXz, packed, bytes);
        zipfs::MemorySource source(packed.data(), packed.size());
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        const std::string got = readRange(reader, 0, bytes.size() + 1, 65536, cause);
        EXPECT_LT(got.size(), bytes.size()) << "the whole entry was served";
        EXPECT_TRUE(got == bytes.substr(0, got.size()));
        EXPECT_EQ(cause, EIO) << std::strerror(cause);
    }
    // Four bytes of padding are the format's own, at the end or between
    // two streams; three between them are not.
    for (const size_t pad : {size_t{4}, size_t{3}}) {
        for (const bool between : {false, true}) {
            SCOPED_TRACE(std::to_string(pad) + (between ? " bytes of padding between two streams" : " at the end"));
            if (pad == 3 && !between) {
                continue; // a row above
            }
            const std::string padded = good + std::string(pad, '\0') + (between ? good : "");
            const std::string all = between ? bytes + bytes : bytes;
            const zipfs::Entry entry = entryOf(zipfs::kXz, padded, all);
            zipfs::MemorySource source(padded.data(), padded.size());
            zipfs::Reader reader(source, entry, 0);
            int cause = 0;
            const std::string got = readRange(reader, 0, all.size() + 1, 65536, cause);
            EXPECT_EQ(got == all, pad == 4);
            EXPECT_EQ(cause, pad == 4 ? 0 : EIO) << std::strerror(cause);
        }
    }
}

void putVarint(std::string &out, uint64_t value) {
    do {
        out.push_back(static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
}

// A one-block xz stream with its index made again: the indicator, then
// body (the count and the records, as given), padding of pad to four bytes,
// the index's CRC-32, and a footer that names its size, its CRC made good.
std::string xzWithIndex(const std::string &good, const std::string &body, char pad) {
    const size_t index = xzIndexAt(good), footer = good.size() - 12;
    std::string made = std::string(1, '\0') + body;
    while (made.size() % 4 != 0) {
        made.push_back(pad);
    }
    ziptest::put32(made, ziptest::crcOf(made));
    std::string tail;
    ziptest::put32(tail, static_cast<uint32_t>(made.size() / 4 - 1));
    tail += good.substr(footer + 8, 4); // the flags and "YZ"
    std::string out = good.substr(0, index) + made;
    ziptest::put32(out, ziptest::crcOf(tail.substr(0, 6)));
    return out + tail;
}

// An index's records hand-made, each ill-formed in one way with every CRC
// good: its one block as two records whose sizes add up, a padding byte
// not zero, a number with a needless trailing zero byte. The record as
// the writer made it reads back, so only the check of each finds it.
TEST(ZipMethods, AnXzIndexsRecordsAreReadStrictly) {
    const std::string bytes = ziptest::sample(10000, 14); // sizes of two bytes: the index has padding
    const std::string good = packAs(zipfs::kXz, bytes);
    const size_t index = xzIndexAt(good);
    ASSERT_EQ(good[index + 1], 1) << "one record";
    // The record: its unpadded size and its size, each a multibyte integer.
    uint64_t values[2] = {0, 0};
    size_t at = index + 2;
    for (uint64_t &value : values) {
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t byte = static_cast<uint8_t>(good[at++]);
            value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
    }
    ASSERT_EQ(values[1], bytes.size());
    std::string record, split, trailing;
    putVarint(record, 1);
    putVarint(record, values[0]);
    putVarint(record, values[1]);
    putVarint(split, 2);
    for (const uint64_t part : {uint64_t{4}, values[0] - 4}) {
        putVarint(split, part);
        putVarint(split, part == 4 ? 100 : values[1] - 100);
    }
    putVarint(trailing, 1);
    putVarint(trailing, values[0]);
    trailing.back() = static_cast<char>(trailing.back() | 0x80);
    trailing.push_back('\0');
    putVarint(trailing, values[1]);
    ASSERT_NE((1 + record.size()) % 4, 0u) << "no padding to damage";
    struct Row {
        const char *what;
        std::string packed;
        bool good;
    };
    const Row rows[] = {
        {"the record made again", xzWithIndex(good, record, '\0'), true},
        {"one block as two records", xzWithIndex(good, split, '\0'), false},
        {"a padding byte not zero", xzWithIndex(good, record, '\1'), false},
        {"a trailing zero byte", xzWithIndex(good, trailing, '\0'), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const zipfs::Entry entry = entryOf(zipfs::kXz, row.packed, bytes);
        zipfs::MemorySource source(row.packed.data(), row.packed.size());
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        const std::string got = readRange(reader, 0, bytes.size() + 1, 4096, cause);
        EXPECT_EQ(got == bytes, row.good);
        EXPECT_EQ(cause, row.good ? 0 : EIO) << std::strerror(cause);
    }
}

// A stream of many blocks whose index's CRC is damaged, read all but its
// last bytes in order (in one read, so that nothing is read ahead), then at
// its start, then at its end: the read that reaches the end starts again
// at a block inside the stream, past its header, and still checks the
// index.
TEST(ZipMethods, AnXzIndexIsCheckedWhenTheReadStartsAtABlock) {
    const std::string bytes = ziptest::sample(600000, 15);
    lzma_mt mt{};
    mt.threads = 1;
    mt.block_size = 50000;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream stream = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_stream_encoder_mt(&stream, &mt), LZMA_OK);
    std::string packed(lzma_stream_buffer_bound(bytes.size()), '\0');
    stream.next_in = reinterpret_cast<const uint8_t *>(bytes.data());
    stream.avail_in = bytes.size();
    stream.next_out = reinterpret_cast<uint8_t *>(&packed[0]);
    stream.avail_out = packed.size();
    const lzma_ret rc = lzma_code(&stream, LZMA_FINISH);
    packed.resize(static_cast<size_t>(stream.total_out));
    lzma_end(&stream);
    ASSERT_EQ(rc, LZMA_STREAM_END);
    packed[packed.size() - 13] = static_cast<char>(packed[packed.size() - 13] ^ 1); // the index's CRC-32
    const zipfs::Entry entry = entryOf(zipfs::kXz, packed, bytes);
    zipfs::MemorySource source(packed.data(), packed.size());
    zipfs::Reader reader(source, entry, 0);
    int cause = 0;
    ASSERT_TRUE(readRange(reader, 0, bytes.size() - 10, bytes.size() - 10, cause) == bytes.substr(0, bytes.size() - 10));
    ASSERT_GT(reader.checkpoints(), 0u);
    ASSERT_TRUE(readRange(reader, 0, 16, 16, cause) == bytes.substr(0, 16));
    const std::string tail = readRange(reader, bytes.size() - 10, 10, 10, cause);
    EXPECT_LT(tail.size(), 10u) << "the end of an entry whose index does not check out";
    EXPECT_EQ(cause, EIO) << std::strerror(cause);
}
#endif

#if defined(ZEL_ZIPFS_ZSTD)
// libzstd reads the formats before zstd 1.0 too (0.5 to 0.7, with buffers
// of their own and no window bound of the pair's); a zip's zstd entry is
// 1.0's. A frame of another magic is refused before the library has it
// whole, wherever it lies; skippable frames are zstd's own and skipped.
TEST(ZipMethods, AZstdEntryHandsOnlyZstdsOwnFramesOn) {
    // A fuzzer's find: 9 bytes under zstd 0.7's magic that libzstd's
    // streaming decoder turns into 256 KiB.
    const std::string older("\x27\xb5\x2f\xfd\x15\x01\x05\xfd\x37", 9);
    const std::string hello = packAs(zipfs::kZstd, "hello");
    std::string skippable;
    ziptest::put32(skippable, 0x184D2A53u);
    ziptest::put32(skippable, 3);
    skippable += "abc";
    struct Row {
        const char *what;
        std::string packed;
        std::string bytes; // the entry's, as its directory says
        bool refused;
    };
    const Row rows[] = {
        {"a frame of zstd 0.7's format", older, std::string(262144, 'x'), true},
        {"zstd's frame, then one of 0.7's", hello + older, "hello" + std::string(262144, 'x'), true},
        {"zstd's frame, then a magic cut short", hello + std::string("\x28\xb5\x2f", 3), "hello", true},
        {"a skippable frame, zstd's, and another skippable one", skippable + hello + skippable, "hello", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const zipfs::Entry entry = entryOf(zipfs::kZstd, row.packed, row.bytes);
        zipfs::MemorySource source(row.packed.data(), row.packed.size());
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        const std::string got = readRange(reader, 0, row.bytes.size() + 1, 4096, cause);
        if (row.refused) {
            EXPECT_LE(got.size(), 5u) << "bytes of a frame that is not zstd's were served";
            EXPECT_TRUE(got == std::string("hello").substr(0, got.size()));
            EXPECT_EQ(cause, EIO) << std::strerror(cause);
        } else {
            EXPECT_TRUE(got == row.bytes);
            EXPECT_EQ(cause, 0) << std::strerror(cause);
        }
    }
}
#endif

// A zstd frame by hand: its header (window descriptor, or a content size
// for a single-segment frame) and one raw block.
std::string zstdFrame(int windowLog, uint64_t contentSize, bool singleSegment, const std::string &bytes) {
    std::string out;
    ziptest::put32(out, 0xFD2FB528u);
    if (singleSegment) {
        out.push_back(static_cast<char>(3 << 6 | 1 << 5)); // 8-byte content size, single segment
        ziptest::put64(out, contentSize);
    } else {
        out.push_back(0); // no content size, a window descriptor
        out.push_back(static_cast<char>((windowLog - 10) << 3));
    }
    const uint32_t block = static_cast<uint32_t>(bytes.size()) << 3 | 1; // raw, last
    out.push_back(static_cast<char>(block & 0xFF));
    out.push_back(static_cast<char>(block >> 8 & 0xFF));
    out.push_back(static_cast<char>(block >> 16 & 0xFF));
    return out + bytes;
}

// An xz stream whose first block's LZMA2 dictionary says dictionaryCode
// (40: 4 GiB less a byte), its header's CRC-32 made good again.
std::string xzWithDictionary(const std::string &packed, uint8_t dictionaryCode) {
    std::string out = packed;
    const size_t header = 12;
    const size_t headerSize = (static_cast<uint8_t>(out[header]) + 1u) * 4;
    // The header's size and flags, the sizes the flags say it holds (each a
    // multibyte integer), then the filter: its id (0x21), the length of its
    // properties (1) and the dictionary's code.
    const unsigned flags = static_cast<uint8_t>(out[header + 1]);
    size_t at = header + 2;
    for (int sizes = ((flags & 0x40) != 0 ? 1 : 0) + ((flags & 0x80) != 0 ? 1 : 0); sizes > 0; --sizes) {
        while ((static_cast<uint8_t>(out[at]) & 0x80) != 0) {
            ++at;
        }
        ++at;
    }
    if ((flags & 3) != 0 || out.size() < header + headerSize || out[at] != 0x21 || out[at + 1] != 1) {
        ADD_FAILURE() << "not an xz stream of one LZMA2 filter";
        return out;
    }
    out[at + 2] = static_cast<char>(dictionaryCode);
    const std::string covered = out.substr(header, headerSize - 4);
    ziptest::set32(out, header + headerSize - 4, ziptest::crcOf(covered));
    return out;
}

struct Hostile {
    const char *what;
    uint16_t method;
    std::string packed;
    std::string bytes;
    uint64_t size; // the directory's, when not bytes' own
    int cause;     // of reading the entry whole
};

const Hostile *limitedRow = nullptr;

// In a child held to 48 MiB more than the test has: reads the entry whole.
int readLimited() {
    const Hostile &row = *limitedRow;
    zipfs::Entry entry = entryOf(row.method, row.packed, row.bytes);
    if (row.size != 0) {
        entry.size = row.size;
    }
    zipfs::MemorySource source(row.packed.data(), row.packed.size());
    zipfs::Reader reader(source, entry, 0);
    int cause = 0;
    const std::string got = readRange(reader, 0, row.bytes.size() + 1, 65536, cause);
    if (cause == 0 && got != row.bytes) {
        return 200;
    }
    return cause;
}

// Fields that ask for memory are held to the entry's own size and to
// ZIPFS_WINDOW_MAX before anything is allocated: a window or dictionary of
// GiBs on a small entry reads within a small address space, or is refused
// (ENOMEM) where the entry's size would let it be larger than the limit.
TEST(ZipMethods, AStreamGetsNoMoreMemoryThanItsEntryMayNeed) {
    const std::string small = ziptest::sample(5000, 8);
    std::vector<Hostile> rows;
    if (zipfsReadsMethod(ZIPFS_ZSTD) != 0) {
        rows.push_back({"zstd: a window of 2 GiB", zipfs::kZstd, zstdFrame(31, 0, false, "hello"), "hello", 0, ENOMEM});
        rows.push_back({"zstd: a window of 128 MiB on a 5-byte entry", zipfs::kZstd,
                        zstdFrame(27, 0, false, "hello"), "hello", 0, ENOMEM});
        rows.push_back({"zstd: a window of 8 MiB on a 5-byte entry (the floor)", zipfs::kZstd,
                        zstdFrame(23, 0, false, "hello"), "hello", 0, 0});
        // An entry said to be 20 MiB: up to 32 MiB, the next power of two
        // (the stream then ends early: EIO).
        rows.push_back({"zstd: a window of 32 MiB on a 20 MiB entry", zipfs::kZstd, zstdFrame(25, 0, false, "hello"),
                        "hello", uint64_t{20} << 20, EIO});
        rows.push_back({"zstd: a window of 64 MiB on a 20 MiB entry", zipfs::kZstd, zstdFrame(26, 0, false, "hello"),
                        "hello", uint64_t{20} << 20, ENOMEM});
        rows.push_back({"zstd: a window of 256 MiB on a 1 GiB entry (past the most)", zipfs::kZstd,
                        zstdFrame(28, 0, false, "hello"), "hello", uint64_t{1} << 30, ENOMEM});
        rows.push_back({"zstd: a single segment claiming 1 TiB", zipfs::kZstd,
                        zstdFrame(0, uint64_t{1} << 40, true, "hello"), "hello", 0, ENOMEM});
        rows.push_back({"zstd: a single segment claiming less than it holds", zipfs::kZstd,
                        zstdFrame(0, 2, true, "hello"), "hello", 0, EIO});
    }
    if (zipfsReadsMethod(ZIPFS_LZMA) != 0) {
        std::string packed = packAs(zipfs::kLzma, small);
        ziptest::set32(packed, 5, 0xFFFFFFFFu); // a 4 GiB dictionary
        rows.push_back({"lzma: a 4 GiB dictionary on a small entry", zipfs::kLzma, packed, small, 0, 0});
        rows.push_back({"lzma: a 4 GiB dictionary on an entry said to be 1 GiB", zipfs::kLzma, packed, small,
                        uint64_t{1} << 30, ENOMEM});
        std::string longProperties = packAs(zipfs::kLzma, small);
        longProperties[3] = 1; // 0x0105 bytes of properties, where LZMA's are 5
        rows.push_back({"lzma: properties said to be 0x0105 bytes", zipfs::kLzma, longProperties, small, 0, EIO});
    }
    if (zipfsReadsMethod(ZIPFS_XZ) != 0) {
        const std::string packed = xzWithDictionary(packAs(zipfs::kXz, small), 40);
        rows.push_back({"xz: a 4 GiB dictionary on a small entry", zipfs::kXz, packed, small, 0, 0});
        rows.push_back({"xz: a 4 GiB dictionary on an entry said to be 1 GiB", zipfs::kXz, packed, small,
                        uint64_t{1} << 30, ENOMEM});
    }
    if (rows.empty()) {
        GTEST_SKIP() << "this build reads none of LZMA, xz and zstd";
    }
    for (const Hostile &row : rows) {
        SCOPED_TRACE(row.what);
        limitedRow = &row;
        const int limited = zeltest::underAddressLimit(uint64_t{48} << 20, readLimited);
        EXPECT_NE(limited, -2) << "the read died of the memory it asked for";
        if (limited >= 0) {
            EXPECT_EQ(limited, row.cause) << std::strerror(limited);
        }
        EXPECT_EQ(readLimited(), row.cause);
    }
}

#if defined(ZEL_ZIPFS_BZIP2) && defined(__GLIBC__)
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// libbz2 takes 4 bytes a block byte by the block size a stream's header
// declares (level 9: 3.6 MB); a stub part-way through a 300 KB entry holds
// no more than the entry's size needs (level 4's 1.6 MB, under 2.5 MiB
// with the stub's buffers), whatever the stream says. glibc's count of the
// bytes in use, with the stream live.
TEST(ZipMethods, ABzip2StreamHoldsWhatItsEntrysSizeNeeds) {
    if (zeltest::instrumentedAllocator()) {
        GTEST_SKIP() << "the allocator is a sanitizer's or valgrind's";
    }
    // Larger than a stub decodes at its first read, so the stream stays live.
    const std::string bytes = ziptest::sample(300000, 9);
    const std::string packed = ziptest::bzip2Of(bytes, 9);
    ASSERT_EQ(packed[3], '9');
    const zipfs::Entry entry = entryOf(zipfs::kBzip2, packed, bytes);
    zipfs::MemorySource source(packed.data(), packed.size());
    const size_t before = heapInUse();
    zipfs::Reader reader(source, entry, 0);
    char piece[100];
    int cause = 0;
    ASSERT_EQ(reader.read(0, piece, sizeof piece, cause), sizeof piece);
    ASSERT_TRUE(bytes.compare(0, sizeof piece, piece, sizeof piece) == 0);
    EXPECT_LT(heapInUse() - before, size_t{5} << 19);
    // And the whole entry still reads back.
    EXPECT_TRUE(readRange(reader, 0, bytes.size() + 1, 4096, cause) == bytes);
    EXPECT_EQ(cause, 0);
}
#endif

// A bomb: a stream that stands for far more than its entry's size yields
// no more than the size and a byte, however much more it holds.
TEST(ZipMethods, ABombYieldsNoMoreThanItsEntrysSize) {
    const std::string zeros(size_t{32} << 20, '\0');
    const uint64_t size = 65536;
    int ran = 0;
    for (const Method &method : kMethods) {
        SCOPED_TRACE(method.name);
        const std::string packed = packAs(method.number, zeros);
        if (packed.empty()) {
            continue;
        }
        ++ran;
        zipfs::Entry entry = entryOf(method.number, packed, zeros.substr(0, size));
        zipfs::MemorySource source(packed.data(), packed.size());
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        const std::string got = readRange(reader, 0, size + 1, size + 1, cause);
        EXPECT_EQ(got.size(), 0u) << "the read reaching the end of an entry that runs past its size";
        EXPECT_EQ(cause, EIO);
        EXPECT_LE(reader.produced(), size + 1);
    }
    if (ran == 0) {
        GTEST_SKIP() << "this build reads none of bzip2, LZMA, xz and zstd";
    }
}

// A source that counts the bytes read from it.
class CountingSource final : public zipfs::Source {
public:
    CountingSource(const std::string &bytes) : inner_(bytes.data(), bytes.size()) {}
    bool readAt(uint64_t offset, void *buffer, size_t length) override {
        read += length;
        return inner_.readAt(offset, buffer, length);
    }
    uint64_t length() const override { return inner_.length(); }
    uint64_t read = 0;

private:
    zipfs::MemorySource inner_;
};

// Two real streams of 64 KiB with filler between that yields nothing
// (empty stored blocks, streams or frames by the million, or xz's stream
// padding): after a read-through, a random read in the second stream reads
// no more than a spacing or so of the entry's stored bytes, and, on an
// uninstrumented build, 32 MB of filler costs a read no more than 50 ms;
// the checkpoints that make it so stay within an eighth of what the entry
// stores.
TEST(ZipMethods, FillerThatYieldsNothingCostsARandomReadNoMoreThanRealBytes) {
    const bool timed = !zeltest::instrumentedAllocator();
    // Under a sanitizer or valgrind, which look for memory and thread faults
    // and make each of bzip2's empty streams cost half a millisecond (its
    // block's allocation), 256 KB.
    const size_t filler = timed ? size_t{32} << 20 : size_t{256} << 10;
    const std::string first = ziptest::sample(65536, 21), second = ziptest::sample(65536, 22);
    const std::string bytes = first + second;
    struct Filler {
        const char *what;
        uint16_t method;
        std::string unit; // repeated to fill
    };
    std::vector<Filler> rows = {{"deflate: empty stored blocks", zipfs::kDeflated, std::string("\0\0\0\xff\xff", 5)}};
    if (zipfsReadsMethod(zipfs::kBzip2) != 0) {
        rows.push_back({"bzip2: empty streams", zipfs::kBzip2, packAs(zipfs::kBzip2, "")});
    }
    if (zipfsReadsMethod(zipfs::kXz) != 0) {
        rows.push_back({"xz: empty streams", zipfs::kXz, packAs(zipfs::kXz, "")});
        rows.push_back({"xz: stream padding", zipfs::kXz, std::string(4, '\0')});
    }
    if (zipfsReadsMethod(zipfs::kZstd) != 0) {
        rows.push_back({"zstd: skippable frames", zipfs::kZstd, std::string("\x50\x2a\x4d\x18\0\0\0\0", 8)});
        rows.push_back({"zstd: empty frames", zipfs::kZstd, packAs(zipfs::kZstd, "")});
    }
    for (const Filler &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_FALSE(row.unit.empty());
        std::string packed;
        if (row.method == zipfs::kDeflated) {
            packed = deflated(first, false);
        } else {
            packed = packAs(row.method, first);
        }
        for (size_t i = 0; i < filler / row.unit.size(); ++i) {
            packed += row.unit;
        }
        packed += row.method == zipfs::kDeflated ? deflated(second, true) : packAs(row.method, second);
        const zipfs::Entry entry = entryOf(row.method, packed, bytes);
        CountingSource source(packed);
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        ASSERT_TRUE(readRange(reader, 0, bytes.size() + 1, 1 << 20, cause) == bytes) << std::strerror(cause);
        EXPECT_LE(reader.indexBytes(), packed.size() / 8) << "the checkpoints outgrew their bound";
        std::mt19937 random(3);
        uint64_t mostRead = 0;
        double slowest = 0;
        for (int i = 0; i < 12; ++i) {
            const size_t at = first.size() + random() % (second.size() - 4096);
            // The fastest of three tries: a read that walks the filler is
            // slow every time, one the scheduler preempts on a loaded
            // machine only once (untimed, one try says what it reads).
            double fastest = 1e9;
            for (int attempt = 0; attempt < (timed ? 3 : 1); ++attempt) {
                // From far away: the read starts from a checkpoint again.
                ASSERT_TRUE(readRange(reader, 100, 16, 16, cause) == bytes.substr(100, 16));
                const uint64_t before = source.read;
                const auto start = std::chrono::steady_clock::now();
                ASSERT_TRUE(readRange(reader, at, 4096, 4096, cause) == bytes.substr(at, 4096)) << "at " << at;
                fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                mostRead = std::max(mostRead, source.read - before);
            }
            slowest = std::max(slowest, fastest);
        }
        EXPECT_LE(mostRead, uint64_t{3} << 19) << "a 4 KiB read in " << packed.size() << " stored bytes";
        if (timed) {
            EXPECT_LE(slowest, 0.05) << "seconds for a 4 KiB read";
        }
    }
}

} // namespace
