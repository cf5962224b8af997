// Reading a zip archive's central directory. The end record is searched for
// in the archive's last 64 KiB + 22 bytes; a prefix before the archive (a
// self-extractor's program) is found by where the directory really lies.
#include "parts.h"
#include "names.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

namespace zipfs {
namespace {

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

void sipRound(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// SipHash-1-3 of length bytes under (k0, k1).
uint64_t sipHash(uint64_t k0, uint64_t k1, const unsigned char *p, size_t length) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    const size_t whole = length & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (size_t b = 8; b-- > 0;) {
            m = (m << 8) | p[i + b];
        }
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
    for (size_t b = length - whole; b-- > 0;) {
        last |= static_cast<uint64_t>(p[whole + b]) << (8 * b);
    }
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) {
        sipRound(v0, v1, v2, v3);
    }
    return v0 ^ v1 ^ v2 ^ v3;
}

// The process's key, drawn once; where the system gives no randomness,
// the clocks and where this process was loaded stand in.
struct Secret {
    uint64_t k0 = 0, k1 = 0;
    Secret() {
        try {
            std::random_device device;
            k0 = (uint64_t{device()} << 32) ^ device();
            k1 = (uint64_t{device()} << 32) ^ device();
        } catch (...) {
            k1 = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
        }
        k0 ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        k1 ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
};

std::atomic<uint64_t> tables{0};

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 65535;
// Deflate cannot stand for more than 1032 bytes per stored byte.
constexpr uint64_t kMaxRatio = 1032;

constexpr uint16_t kEncrypted = 1u << 0;
constexpr uint16_t kStrongEncryption = 1u << 6;
constexpr uint16_t kUtf8 = 1u << 11;
constexpr uint16_t kMaskedHeaders = 1u << 13;

uint16_t get16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t get64(const unsigned char *p) {
    return static_cast<uint64_t>(get32(p)) | static_cast<uint64_t>(get32(p + 4)) << 32;
}

// Whether [offset, offset + length) lies within [0, limit).
bool inside(uint64_t offset, uint64_t length, uint64_t limit) {
    return offset <= limit && length <= limit - offset;
}

struct Totals {
    uint64_t count;
    uint64_t size;
    uint64_t offset;
    uint64_t end; // where the record after the directory starts
};

// The zip64 end record, when the locator before the end record points at
// one. Some writers count the locator's offset from the archive's start,
// others lose a prefix: the record right before the locator comes first.
int readTotals64(Source &source, uint64_t locatorAt, Totals &totals) {
    unsigned char locator[kLocatorSize];
    if (!source.readAt(locatorAt, locator, sizeof locator)) {
        return EIO;
    }
    if (get32(locator + 4) != 0 || get32(locator + 16) > 1) {
        return ENOTSUP;
    }
    unsigned char record[kEnd64Size];
    const uint64_t candidates[] = {locatorAt >= kEnd64Size ? locatorAt - kEnd64Size : UINT64_MAX,
                                   get64(locator + 8)};
    for (uint64_t at : candidates) {
        if (!inside(at, kEnd64Size, locatorAt)) {
            continue;
        }
        if (!source.readAt(at, record, sizeof record)) {
            return EIO;
        }
        if (get32(record) != kEnd64Signature) {
            continue;
        }
        if (get32(record + 16) != 0 || get32(record + 20) != 0 || get64(record + 24) != get64(record + 32)) {
            return ENOTSUP;
        }
        totals = {get64(record + 32), get64(record + 40), get64(record + 48), at};
        return 0;
    }
    return EBADMSG;
}

int readTotals(Source &source, Totals &totals) {
    const uint64_t length = source.length();
    if (length < kEndSize) {
        return EBADMSG;
    }
    const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(length, kEndSize + kMaxComment));
    std::unique_ptr<unsigned char[]> tail(new unsigned char[tailSize]);
    const uint64_t tailAt = length - tailSize;
    if (!source.readAt(tailAt, tail.get(), tailSize)) {
        return EIO;
    }
    // The end record: the first whose comment runs exactly to the archive's
    // end (an end record inside a comment is not the archive's), or else
    // the last whose comment fits in what follows it.
    size_t found = SIZE_MAX;
    for (size_t i = 0; i + kEndSize <= tailSize && found == SIZE_MAX; ++i) {
        if (get32(tail.get() + i) == kEndSignature && get16(tail.get() + i + 20) == tailSize - i - kEndSize) {
            found = i;
        }
    }
    for (size_t i = tailSize - kEndSize + 1; found == SIZE_MAX && i-- > 0;) {
        if (get32(tail.get() + i) == kEndSignature && get16(tail.get() + i + 20) <= tailSize - i - kEndSize) {
            found = i;
        }
    }
    if (found == SIZE_MAX) {
        return EBADMSG;
    }
    const unsigned char *end = tail.get() + found;
    const uint64_t endAt = tailAt + found;
    const uint16_t disk = get16(end + 4);
    const uint16_t directoryDisk = get16(end + 6);
    const uint16_t here = get16(end + 8);
    const uint16_t count = get16(end + 10);
    const uint32_t size = get32(end + 12);
    const uint32_t offset = get32(end + 16);
    if (endAt >= kLocatorSize) {
        unsigned char signature[4];
        if (!source.readAt(endAt - kLocatorSize, signature, sizeof signature)) {
            return EIO;
        }
        if (get32(signature) == kLocatorSignature) {
            return readTotals64(source, endAt - kLocatorSize, totals);
        }
    }
    if (disk == 0xFFFF || directoryDisk == 0xFFFF || here == 0xFFFF || count == 0xFFFF || size == 0xFFFFFFFFu ||
        offset == 0xFFFFFFFFu) {
        return EBADMSG; // zip64 values without the zip64 records
    }
    if (disk != 0 || directoryDisk != 0 || here != count) {
        return ENOTSUP;
    }
    totals = {count, size, offset, endAt};
    return 0;
}

// The extra fields' zip64 values, each present only where the fixed field
// is saturated, in this order.
bool readZip64(const unsigned char *extra, size_t length, Entry &entry, bool needSize, bool needPacked,
               bool needHeader) {
    while (length >= 4) {
        const uint16_t id = get16(extra);
        const uint16_t size = get16(extra + 2);
        if (size > length - 4) {
            return false;
        }
        if (id == 0x0001) {
            const unsigned char *p = extra + 4;
            size_t left = size;
            for (auto field : {std::make_pair(needSize, &entry.size), std::make_pair(needPacked, &entry.packed),
                               std::make_pair(needHeader, &entry.header)}) {
                if (!field.first) {
                    continue;
                }
                if (left < 8) {
                    return false;
                }
                *field.second = get64(p);
                p += 8;
                left -= 8;
            }
            return true;
        }
        extra += 4 + size;
        length -= 4 + size;
    }
    return !(needSize || needPacked || needHeader);
}

// Info-ZIP's Unicode path field: the UTF-8 name, kept only while it still
// belongs to the stored name (the CRC of which it carries).
bool unicodePath(const unsigned char *extra, size_t length, const unsigned char *name, size_t nameLength,
                 std::string &out) {
    while (length >= 4) {
        const uint16_t id = get16(extra);
        const uint16_t size = get16(extra + 2);
        if (size > length - 4) {
            return false;
        }
        if (id == 0x7075 && size >= 5 && extra[4] == 1 &&
            get32(extra + 5) == crc32(0, name, static_cast<uInt>(nameLength))) {
            out.assign(reinterpret_cast<const char *>(extra + 9), size - 5u);
            return true;
        }
        extra += 4 + size;
        length -= 4 + size;
    }
    return false;
}

bool validUtf8(const unsigned char *p, size_t length) {
    for (size_t i = 0; i < length;) {
        const unsigned c = p[i];
        const size_t more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        if (more == 9 || (more == 1 && c < 0xC2) || more > length - i - 1) {
            return false;
        }
        for (size_t k = 1; k <= more; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += more + 1;
    }
    return true;
}

// Whether a name is one a listing can give component by component: no
// leading '/', no empty, "." or ".." component; one trailing '/' marks a
// folder entry. An empty name names nothing, and is left out.
bool soundName(const std::string &name) {
    if (name.empty()) {
        return true;
    }
    const size_t end = name.back() == '/' ? name.size() - 1 : name.size();
    size_t at = 0;
    for (;;) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos || slash > end) {
            slash = end;
        }
        const size_t length = slash - at;
        if (length == 0 || (length == 1 && name[at] == '.') || (length == 2 && name.compare(at, 2, "..") == 0)) {
            return false;
        }
        if (slash == end) {
            return true;
        }
        at = slash + 1;
    }
}

// Adds a name and the folders above it, each once, within what names may
// still cost: false past it.
bool addName(Directory &directory, std::string name, int64_t index, uint64_t &budget) {
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
        index = kFolder;
    }
    if (name.empty()) {
        return true;
    }
    auto spend = [&budget](size_t length) {
        const uint64_t cost = length + kNameCost;
        if (cost > budget) {
            return false;
        }
        budget -= cost;
        return true;
    };
    // The folders above it, each once: the first already known means every
    // one above it is too.
    for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
        if (!directory.names.emplace(name.substr(0, slash), kFolder).second) {
            break;
        }
        if (!spend(slash)) {
            return false;
        }
    }
    const size_t length = name.size();
    auto placed = directory.names.emplace(std::move(name), index);
    if (placed.second && !spend(length)) {
        return false;
    }
    // A file's entry wins over a folder its name was implied for.
    if (!placed.second && placed.first->second == kFolder && index != kFolder) {
        placed.first->second = index;
    }
    return true;
}

// No two entries' stored bytes overlap: a directory whose records share
// bytes would serve them many times over. Each entry learns where the next
// one's local header starts, which its data must end before.
bool separate(Directory &directory) {
    std::vector<size_t> order(directory.entries.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&directory](size_t a, size_t b) {
        return directory.entries[a].header < directory.entries[b].header;
    });
    for (size_t k = 0; k < order.size(); ++k) {
        Entry &entry = directory.entries[order[k]];
        entry.limit = k + 1 < order.size() ? directory.entries[order[k + 1]].header : directory.dataEnd;
        // Its header and name at least, then its data; each term below the
        // archive's length, so the sum cannot wrap.
        if (entry.limit - entry.header < kLocalSize + entry.nameLength ||
            entry.limit - entry.header - kLocalSize - entry.nameLength < entry.packed) {
            return false;
        }
    }
    return true;
}

} // namespace

// Each table its own key: what one archive's names do to its table tells
// nothing of another's.
NameHash::NameHash() {
    static const Secret secret;
    k0_ = secret.k0;
    k1_ = secret.k1 ^ (tables.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15ULL;
}

KeyedHash::KeyedHash() {
    const NameHash drawn;
    k0_ = drawn.k0_;
    k1_ = drawn.k1_;
}

uint64_t KeyedHash::operator()(const char *bytes, size_t length) const noexcept {
    return sipHash(k0_, k1_, reinterpret_cast<const unsigned char *>(bytes), length);
}

size_t NameHash::operator()(const std::string &name) const noexcept {
    return static_cast<size_t>(sipHash(k0_, k1_, reinterpret_cast<const unsigned char *>(name.data()), name.size()));
}

bool MemorySource::readAt(uint64_t offset, void *buffer, size_t length) {
    if (!inside(offset, length, size_)) {
        return false;
    }
    if (length != 0) {
        std::memcpy(buffer, bytes_ + offset, length);
    }
    return true;
}

int readDirectory(Source &source, Directory &directory) {
    try {
        Totals totals{};
        if (const int cause = readTotals(source, totals)) {
            return cause;
        }
        // The directory ends where the record after it starts; where it
        // starts says how long a prefix the archive has.
        if (totals.size > totals.end) {
            return EBADMSG;
        }
        const uint64_t start = totals.end - totals.size;
        if (totals.offset > start || totals.count > totals.size / kCentralSize) {
            return EBADMSG;
        }
        const uint64_t shift = start - totals.offset;
        std::unique_ptr<unsigned char[]> central(new unsigned char[static_cast<size_t>(totals.size) + 1]);
        if (!source.readAt(start, central.get(), static_cast<size_t>(totals.size))) {
            return EIO;
        }
        Directory read;
        read.dataEnd = start;
        read.entries.reserve(static_cast<size_t>(totals.count));
        read.names.reserve(static_cast<size_t>(totals.count));
        uint64_t budget = kNameBudgetFactor * totals.size + kNameBudgetFloor;
        const unsigned char *p = central.get();
        size_t left = static_cast<size_t>(totals.size);
        for (uint64_t i = 0; i < totals.count; ++i) {
            if (left < kCentralSize || get32(p) != kCentralSignature) {
                return EBADMSG;
            }
            const size_t nameLength = get16(p + 28);
            const size_t extraLength = get16(p + 30);
            const size_t commentLength = get16(p + 32);
            if (nameLength + extraLength + commentLength > left - kCentralSize) {
                return EBADMSG;
            }
            const unsigned char *name = p + kCentralSize;
            const unsigned char *extra = name + nameLength;
            if (std::memchr(name, 0, nameLength) != nullptr) {
                return EBADMSG;
            }
            Entry entry{get32(p + 42), get32(p + 20), get32(p + 24), get32(p + 16), get16(p + 10), get16(p + 8)};
            if (!readZip64(extra, extraLength, entry, entry.size == 0xFFFFFFFFu, entry.packed == 0xFFFFFFFFu,
                           entry.header == 0xFFFFFFFFu)) {
                return EBADMSG;
            }
            // Offsets and stored sizes the archive cannot hold: the directory
            // is not to be trusted. Each bound is tested alone, so no sum of
            // hostile 64-bit values can wrap.
            if (entry.header > start - shift || entry.packed > start) {
                return EBADMSG;
            }
            entry.header += shift;
            // (An encrypted entry stores a header more; it never opens.)
            // Sizes that cannot stand for what is stored refuse the entry
            // alone: its neighbours still serve.
            const bool encrypted = (entry.flags & (kEncrypted | kStrongEncryption)) != 0;
            if ((entry.method == kStored && !encrypted && entry.size != entry.packed) ||
                (entry.method == kDeflated && entry.size / kMaxRatio > entry.packed)) {
                entry.refused = EBADMSG;
            }
            // A symbolic link stored by Unix zip: its bytes are the target's
            // name, not a file's.
            const unsigned madeOn = get16(p + 4) >> 8;
            if ((madeOn == 3 || madeOn == 19) && (get32(p + 38) >> 16 & 0170000u) == 0120000u) {
                entry.refused = ELOOP;
            }
            entry.nameAt = static_cast<uint32_t>(read.rawNames.size());
            entry.nameLength = static_cast<uint16_t>(nameLength);
            read.rawNames.append(reinterpret_cast<const char *>(name), nameLength);
            std::string utf8;
            if ((entry.flags & kUtf8) != 0) {
                utf8.assign(reinterpret_cast<const char *>(name), nameLength);
            } else if (!unicodePath(extra, extraLength, name, nameLength, utf8)) {
                // Without the flag, Info-ZIP's zip on Unix stores the names
                // as the system gave them, UTF-8 today; others, code page 437.
                const bool onUnix = madeOn == 3 || madeOn == 19;
                utf8 = onUnix && validUtf8(name, nameLength)
                           ? std::string(reinterpret_cast<const char *>(name), nameLength)
                           : cp437ToUtf8(name, nameLength);
            }
            if (utf8.find('\0') != std::string::npos || !soundName(utf8)) {
                return EBADMSG;
            }
            if (budget < nameLength + kEntryCost) {
                return EBADMSG;
            }
            budget -= nameLength + kEntryCost;
            const int64_t index = static_cast<int64_t>(read.entries.size());
            read.entries.push_back(entry);
            if (!addName(read, std::move(utf8), index, budget)) {
                return EBADMSG;
            }
            p += kCentralSize + nameLength + extraLength + commentLength;
            left -= kCentralSize + nameLength + extraLength + commentLength;
        }
        if (!separate(read)) {
            return EBADMSG;
        }
        directory = std::move(read);
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (const std::length_error &) {
        return ENOMEM;
    }
}

namespace {
constexpr size_t kBlock = 4096;
constexpr uint64_t kLargeStored = uint64_t{256} * 1024;
} // namespace

int neverOpens(const Entry &entry) {
    if ((entry.flags & (kEncrypted | kStrongEncryption | kMaskedHeaders)) != 0 || !haveMethod(entry.method)) {
        return ENOTSUP;
    }
    return entry.refused;
}

int locateData(Source &source, const Directory &directory, const Entry &entry, uint64_t &data) {
    if (const int cause = neverOpens(entry)) {
        return cause;
    }
    // The header and the name, in one read; the directory has made sure
    // they end before the next entry's header.
    const size_t headerLength = kLocalSize + entry.nameLength;
    if (entry.limit > directory.dataEnd || entry.header > entry.limit || entry.limit - entry.header < headerLength ||
        directory.rawNames.size() < entry.nameAt || directory.rawNames.size() - entry.nameAt < entry.nameLength) {
        return EBADMSG;
    }
    // A large stored entry's header is read as a whole 4 KiB block: a C
    // stream under the archive's pair then holds nothing read ahead, and
    // the entry's long reads go straight from the file to the host, one
    // system call each, rather than through the stream's buffer, two.
    size_t readLength = headerLength;
    if (entry.method == kStored && entry.packed >= kLargeStored && headerLength < kBlock &&
        entry.limit - entry.header >= kBlock) {
        readLength = kBlock;
    }
    unsigned char small[kBlock];
    std::unique_ptr<unsigned char[]> large(readLength > sizeof small ? new unsigned char[readLength] : nullptr);
    unsigned char *const local = large != nullptr ? large.get() : small;
    if (!source.readAt(entry.header, local, readLength)) {
        return EIO;
    }
    // An empty entry has nothing to check it by but its CRC, which is 0.
    if (get32(local) != kLocalSignature || (entry.size == 0 && entry.crc != 0) ||
        get16(local + 26) != entry.nameLength ||
        std::memcmp(local + kLocalSize, directory.rawNames.data() + entry.nameAt, entry.nameLength) != 0) {
        return EBADMSG;
    }
    const uint64_t at = entry.header + headerLength + get16(local + 28);
    if (!inside(at, entry.packed, entry.limit)) {
        return EBADMSG;
    }
    data = at;
    return 0;
}

std::string cp437ToUtf8(const unsigned char *name, size_t length) {
    static const uint16_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
        0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
        0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned c = name[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const unsigned u = kHigh[c - 0x80];
        if (u < 0x800) {
            out.push_back(static_cast<char>(0xC0 | u >> 6));
        } else {
            out.push_back(static_cast<char>(0xE0 | u >> 12));
            out.push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
        }
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
    return out;
}

} // namespace zipfs
