// Unicode's simple case folding (CaseFolding.txt, statuses C and S), from
// the table generated into fold_table.h: the same on every platform and
// build, with no locale and no C runtime's tolower.
#ifndef ZELIOSTUB_SEARCHFS_FOLD_H
#define ZELIOSTUB_SEARCHFS_FOLD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace searchfs {

// What code point c folds to (c itself where simple folding leaves it).
uint32_t foldCodePoint(uint32_t c);

// bytes folded, appended to out as UTF-8: each code point as it folds (its
// UTF-8 may be longer or shorter: U+023A is two bytes, U+2C65 three); a
// byte that does not begin a well-formed code point is kept as it is.
// Throws std::bad_alloc.
void appendFolded(const char *bytes, size_t length, std::string &out);
std::string folded(const std::string &name);

// Whether two names fold alike, allocating nothing.
bool foldEqual(const char *a, size_t aLength, const char *b, size_t bLength);

// Whether bytes fold to the already folded form given, allocating nothing.
bool foldsTo(const char *bytes, size_t length, const char *form, size_t formLength);

} // namespace searchfs

#endif
