// Archives no one here wrote: Info-ZIP's zip, Python's zipfile and 7-Zip
// made them at test time, and the zstd and xz tools the frames of others
// (tests/zipfs/make_fixtures.py, named by ZEL_ZIP_FIXTURES). Every entry
// must read back as the file it was made from, whole and at random
// offsets, through the standard pair; or, where this build does not read
// its method, be refused at its open (ENOTSUP).
#include <zelIOStub/zipfs.h>

#include "support/native.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the manifest: the archive, the entry's name inside it, what the entry must read back
// as, and its compression method number. In `what`, "!folder" and "!unsupported" mark entries
// whose open must fail; any other value is the path, under the fixture root, of the file holding
// the expected bytes.
struct Line {
    std::string archive;
    std::string name;
    std::string what;
    int method;
};

// Reads through the plain file stub until a read returns zero or less. A failed open is recorded
// as a non-fatal failure and yields an empty string, since gtest's ASSERT macros cannot be used in
// a function that returns a value.
std::string readFile(const std::string &path) {
    zelStub *s = cfileStubCreate(path.c_str(), 0);
    if (s == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return std::string();
    }
    std::string out;
    char chunk[65536];
    int32_t got;
    while ((got = s->read(s->handle, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<size_t>(got));
    }
    cfileStubDelete(s);
    return out;
}

TEST(ZipTools, EveryEntryOfEveryToolsArchiveReadsBackExactly) {
    const char *fixtures = std::getenv("ZEL_ZIP_FIXTURES");
    if (fixtures == nullptr) {
        GTEST_SKIP() << "ZEL_ZIP_FIXTURES is not set: run through ctest, which makes the archives";
    }
    const std::string root = fixtures;
    std::istringstream manifest(readFile(root + "/manifest.tsv"));
    std::vector<Line> lines;
    std::set<std::string> archives;
    for (std::string text; std::getline(manifest, text);) {
        // Four tab-separated fields: in "a.zip\tdir/x.txt\tx.txt\t8" the tabs sit at 5, 15 and 21,
        // and atoi reads the 8 from offset 22.
        const size_t a = text.find('\t');
        const size_t b = text.find('\t', a + 1);
        const size_t c = text.find('\t', b + 1);
        ASSERT_NE(c, std::string::npos) << text;
        lines.push_back({text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1, c - b - 1),
                         std::atoi(text.c_str() + c + 1)});
        archives.insert(lines.back().archive);
    }
    // Stops an empty or cut-short manifest from passing with little or nothing checked.
    ASSERT_GE(archives.size(), 30u);
    for (const std::string &archive : archives) {
        // The archive's file name doubles as its mount name, so the paths opened below are
        // archive/entry.
        ASSERT_EQ(zipfsMount((root + "/" + archive).c_str(), cfileStubCreate, cfileStubDelete, archive.c_str()), 0)
            << archive << ": " << std::strerror(errno);
    }
    // The fixed seed repeats the same sizes and offsets on every run, so a failure can be
    // reproduced.
    std::mt19937 random(31);
    std::map<std::string, std::string> sources;
    std::map<int, int> read, refused; // by method
    for (const Line &line : lines) {
        SCOPED_TRACE(line.archive + ": " + line.name);
        const std::string path = line.archive + "/" + line.name;
        // Cleared so that a stale value cannot pass for the error of this open.
        errno = 0;
        zelStub *s = zipfsStubCreate(path.c_str(), 0);
        if (line.what == "!folder" || line.what == "!unsupported" || zipfsReadsMethod(line.method) == 0) {
            EXPECT_EQ(s, nullptr);
            // A folder must give EISDIR even when its method is one this build does not read.
            EXPECT_EQ(errno, line.what == "!folder" ? EISDIR : ENOTSUP) << std::strerror(errno);
            // Refusals of readable methods, such as a stored folder, stay out of the tally;
            // counting them would break the per-method check at the end.
            if (zipfsReadsMethod(line.method) == 0) {
                ++refused[line.method];
            }
            continue;
        }
        ++read[line.method];
        ASSERT_NE(s, nullptr) << std::strerror(errno);
        // Sources are cached by path, as several entries may share one.
        std::string &expected = sources[line.what];
        if (expected.empty()) {
            expected = readFile(root + "/" + line.what);
        }
        std::string whole;
        char chunk[65536];
        int32_t got;
        // Random request sizes from 1 to 65536 make the read boundaries fall at varying places in
        // the entry.
        while ((got = s->read(s->handle, chunk, static_cast<int32_t>(1 + random() % sizeof chunk))) > 0) {
            whole.append(chunk, static_cast<size_t>(got));
        }
        // A read of zero or less ends the loop either way; eof tells the true end from an error.
        EXPECT_NE(s->eof(s->handle), 0) << std::strerror(errno);
        EXPECT_TRUE(whole == expected) << "read back " << whole.size() << " bytes of " << expected.size();
        // An empty source is skipped, as the modulo below would divide by zero.
        for (int i = 0; i < 40 && !expected.empty(); ++i) {
            const size_t at = random() % expected.size();
            const size_t length = 1 + random() % 20000;
            std::string piece(length, '\0');
            ASSERT_EQ(s->seek(s->handle, static_cast<int32_t>(at), SEEK_SET), 0);
            const int32_t n = s->read(s->handle, &piece[0], static_cast<int32_t>(length));
            // A read crossing the end comes back short: with 10000 bytes, at 9000 and length 5000,
            // n must be 1000.
            ASSERT_EQ(static_cast<size_t>(n), std::min(length, expected.size() - at)) << "at " << at;
            ASSERT_TRUE(piece.compare(0, static_cast<size_t>(n), expected, at, static_cast<size_t>(n)) == 0)
                << "at " << at << " length " << length;
            ASSERT_EQ(s->tell(s->handle), static_cast<int32_t>(at) + n);
        }
        zipfsStubDelete(s);
    }
    zipfsUnmountAll();
    // Every method was met, and read exactly where this build reads it.
    for (const int method : {ZIPFS_STORED, ZIPFS_DEFLATED, ZIPFS_BZIP2, ZIPFS_LZMA, ZIPFS_ZSTD, ZIPFS_XZ}) {
        SCOPED_TRACE(method);
        // A method no entry used counts as zero in both maps, so it fails one of these two checks.
        EXPECT_EQ(read[method] != 0, zipfsReadsMethod(method) != 0);
        EXPECT_EQ(refused[method] != 0, zipfsReadsMethod(method) == 0);
    }
    // Method 98 is not in the list above, so its refusal is checked separately.
    EXPECT_NE(refused[98], 0);
}

} // namespace
