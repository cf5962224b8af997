// Unicode's simple case folding as the search path's table gives it.
#include <gtest/gtest.h>

#include "../pairs/src/searchfs/fold.h"

#include <string>
#include <vector>

namespace {

struct Case {
    const char *what;
    std::string name, folded;
};

// Each kind of name the folding must get right, as UTF-8 bytes.
TEST(SearchFold, NamesFoldAsUnicodesSimpleFoldingSays) {
    const std::vector<Case> cases = {
        {"ASCII", "Data/Textures/Hero.PNG", "data/textures/hero.png"},
        {"ASCII without folding", "0-9 _.~!", "0-9 _.~!"},
        {"Latin-1", "\xC3\x80\xC3\x89\xC3\x96\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xB6\xC3\xBE"}, // ÀÉÖÞ to àéöþ
        {"micro sign to Greek mu", "\xC2\xB5", "\xCE\xBC"},
        {"Greek capital and final sigma both to sigma", "\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x83"}, // Σς
        {"Turkish capital dotted I: no simple folding", "\xC4\xB0", "\xC4\xB0"},
        {"Turkish dotless i: no folding", "\xC4\xB1", "\xC4\xB1"},
        {"I to i, never to dotless i", "I", "i"},
        {"German sharp s: no simple folding (full folding's ss)", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},
        {"capital sharp s to sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
        {"Cherokee small letters fold to capitals", "\xEA\xAD\xB0\xE1\x8F\xB8", "\xE1\x8E\xA0\xE1\x8F\xB0"},
        {"Cherokee capitals stay", "\xE1\x8E\xA0", "\xE1\x8E\xA0"},
        {"no folding: CJK, digits, emoji", "\xE4\xB8\xAD" "1\xF0\x9F\x98\x80", "\xE4\xB8\xAD" "1\xF0\x9F\x98\x80"},
        {"longer once folded: U+023A to U+2C65", "\xC8\xBA", "\xE2\xB1\xA5"},
        {"shorter once folded: Kelvin sign to k", "\xE2\x84\xAA", "k"},
        {"Deseret, beyond the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        {"bytes that are not UTF-8 stay", "A\xFF\xC3(\xED\xA0\x80", "a\xFF\xC3(\xED\xA0\x80"},
    };
    for (const Case &c : cases) {
        std::string out;
        searchfs::appendFolded(c.name.data(), c.name.size(), out);
        EXPECT_EQ(out, c.folded) << c.what;
    }
}

// The table's bounds: the first and last code points it folds, and the
// neighbours it leaves.
TEST(SearchFold, TheTableEndsWhereUnicodesDoes) {
    EXPECT_EQ(searchfs::foldCodePoint(0x40), 0x40u);
    EXPECT_EQ(searchfs::foldCodePoint(0x41), 0x61u);
    EXPECT_EQ(searchfs::foldCodePoint(0x1E921), 0x1E943u); // Adlam, the last
    EXPECT_EQ(searchfs::foldCodePoint(0x1E922), 0x1E922u);
    EXPECT_EQ(searchfs::foldCodePoint(0x10FFFF), 0x10FFFFu);
}

} // namespace
