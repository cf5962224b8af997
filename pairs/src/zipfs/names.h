// What the search path reads of an open archive besides its C functions:
// its names in place (so an index over many archives holds no copy of
// them) and the keyed hash its tables use. Internal to the pairs' sources.
#ifndef ZELIOSTUB_ZIPFS_NAMES_H
#define ZELIOSTUB_ZIPFS_NAMES_H

#include <zelIOStub/zipfs.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zipfs {

enum class NameKind : unsigned char { Folder, File, Refused }; // Refused: a file that never opens

// Every name of the archive's directory (each folder a name implies too),
// without a trailing '/', each once and in no order. Each string stays
// where it is, unchanged, until the archive is closed. fn may throw.
using NameFn = void (*)(void *context, const std::string &name, NameKind kind);
void eachName(const zipfsArchive *archive, NameFn fn, void *context);

// How many names eachName gives.
size_t nameCount(const zipfsArchive *archive);

// What zipfsStatArchive answers for a name already trimmed: 0, or the
// cause (no errno set). May throw std::bad_alloc.
int statName(const zipfsArchive *archive, const std::string &name, bool &folder, int64_t &size);

// SipHash-1-3 under the process's random key, varied for each instance, as
// the archive's own tables hash names: so names an archive supplies cannot
// be chosen to share one bucket.
class KeyedHash {
public:
    KeyedHash();
    uint64_t operator()(const char *bytes, size_t length) const noexcept;

private:
    uint64_t k0_, k1_;
};

} // namespace zipfs

#endif
