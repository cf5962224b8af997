// Small zip archives made in the tests, byte by byte, so each can carry
// exactly the feature or the damage a test is about. Archives made by real
// tools are the fixtures' (tests/zipfs/make_fixtures.py).
#ifndef ZELIOSTUB_TESTS_ZIPWRITER_H
#define ZELIOSTUB_TESTS_ZIPWRITER_H

#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ziptest {

struct Item {
    std::string name; // stored as given (UTF-8 flag per `utf8`)
    std::string bytes;
    uint16_t method = 8;
    std::string packed; // a method other than stored and deflated: its stored bytes
    bool utf8 = false;
    uint16_t flags = 0; // more general-purpose bits
    uint16_t madeBy = 0x031E; // Unix, 3.0
    std::string extra;        // more extra fields, in the central header
    uint32_t external = 0;    // external attributes (Unix: the mode << 16)
};

struct Options {
    bool zip64 = false;      // every size and offset through the zip64 records
    bool descriptor = false; // sizes after the data, zeros in the local header
    std::string prefix;      // bytes before the archive
    bool offsetsFromFile = false; // offsets counted from the prefix's start
};

// Where things went, for tests that damage them.
struct Layout {
    std::vector<size_t> local; // each local header
    std::vector<size_t> data;  // each entry's data
    std::vector<size_t> record; // each entry's central record
    size_t central = 0;
    size_t end = 0; // the end record (zip64: its own)
};

inline void put16(std::string &out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8 & 0xFF));
}

inline void put32(std::string &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline void put64(std::string &out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v));
    put32(out, static_cast<uint32_t>(v >> 32));
}

inline void set32(std::string &out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
    }
}

// Text of the words zip entries are made of, with runs of random bytes
// between: the same bytes for the same seed.
inline std::string sample(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    static const char *const words[] = {"stub ", "record ", "archive ", "entry ", "inflate ", "window ",
                                        "seek ", "\n", "zip ", "deflate ", "checkpoint ", "name "};
    std::string out;
    while (out.size() < size) {
        if (random() % 16 == 0) {
            for (int i = 0; i < 24; ++i) {
                out.push_back(static_cast<char>(random()));
            }
        } else {
            out += words[random() % 12];
        }
    }
    out.resize(size);
    return out;
}

// dictionary: what the stream may refer back to before its start, which a
// reader without it finds "too far back".
inline std::string deflateRaw(const std::string &bytes, int level = 6, int memLevel = 8,
                              const std::string &dictionary = std::string()) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    if (!dictionary.empty() &&
        deflateSetDictionary(&s, reinterpret_cast<const Bytef *>(dictionary.data()),
                             static_cast<uInt>(dictionary.size())) != Z_OK) {
        throw std::runtime_error("deflateSetDictionary");
    }
    std::string out(deflateBound(&s, static_cast<uLong>(bytes.size())), '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    s.avail_in = static_cast<uInt>(bytes.size());
    s.next_out = reinterpret_cast<Bytef *>(&out[0]);
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline uint32_t crcOf(const std::string &bytes) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Info-ZIP's Unicode path field: the UTF-8 name, and the CRC of the name
// it stands for.
inline std::string unicodePath(const std::string &utf8, uint32_t nameCrc) {
    std::string field;
    put16(field, 0x7075);
    put16(field, static_cast<uint32_t>(5 + utf8.size()));
    field.push_back(1);
    put32(field, nameCrc);
    return field + utf8;
}

inline std::string build(const std::vector<Item> &items, const Options &options = Options(), Layout *layout = nullptr) {
    Layout where;
    std::string out = options.prefix;
    const uint64_t base = options.offsetsFromFile ? 0 : options.prefix.size();
    std::string central;
    const uint32_t sat = options.zip64 ? 0xFFFFFFFFu : 0;
    for (const Item &item : items) {
        const std::string stored = item.method == 8 ? deflateRaw(item.bytes) : item.method == 0 ? item.bytes : item.packed;
        const uint32_t crc = crcOf(item.bytes);
        const uint16_t flags = static_cast<uint16_t>(item.flags | (item.utf8 ? 1u << 11 : 0) | (options.descriptor ? 1u << 3 : 0));
        const uint64_t offset = out.size() - base;
        where.local.push_back(out.size());
        std::string extra;
        if (options.zip64) {
            put16(extra, 1);
            put16(extra, 16);
            put64(extra, item.bytes.size());
            put64(extra, stored.size());
        }
        put32(out, 0x04034b50);
        put16(out, options.zip64 ? 45 : 20);
        put16(out, flags);
        put16(out, item.method);
        put32(out, 0);
        put32(out, options.descriptor ? 0 : crc);
        put32(out, options.descriptor ? 0 : (sat ? sat : static_cast<uint32_t>(stored.size())));
        put32(out, options.descriptor ? 0 : (sat ? sat : static_cast<uint32_t>(item.bytes.size())));
        put16(out, static_cast<uint32_t>(item.name.size()));
        put16(out, static_cast<uint32_t>(extra.size()));
        out += item.name + extra;
        where.data.push_back(out.size());
        out += stored;
        if (options.descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            if (options.zip64) {
                put64(out, stored.size());
                put64(out, item.bytes.size());
            } else {
                put32(out, static_cast<uint32_t>(stored.size()));
                put32(out, static_cast<uint32_t>(item.bytes.size()));
            }
        }
        std::string centralExtra;
        if (options.zip64) {
            put16(centralExtra, 1);
            put16(centralExtra, 24);
            put64(centralExtra, item.bytes.size());
            put64(centralExtra, stored.size());
            put64(centralExtra, offset);
        }
        where.record.push_back(central.size());
        put32(central, 0x02014b50);
        put16(central, item.madeBy);
        put16(central, options.zip64 ? 45 : 20);
        put16(central, flags);
        put16(central, item.method);
        put32(central, 0);
        put32(central, crc);
        put32(central, sat ? sat : static_cast<uint32_t>(stored.size()));
        put32(central, sat ? sat : static_cast<uint32_t>(item.bytes.size()));
        put16(central, static_cast<uint32_t>(item.name.size()));
        put16(central, static_cast<uint32_t>(centralExtra.size() + item.extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, item.external);
        put32(central, sat ? sat : static_cast<uint32_t>(offset));
        central += item.name + centralExtra + item.extra;
    }
    const uint64_t centralAt = out.size() - base;
    where.central = out.size();
    for (size_t &record : where.record) {
        record += out.size();
    }
    out += central;
    if (options.zip64) {
        const uint64_t recordAt = out.size() - base;
        where.end = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, items.size());
        put64(out, items.size());
        put64(out, central.size());
        put64(out, centralAt);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, recordAt);
        put32(out, 1);
    } else {
        where.end = out.size();
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, options.zip64 ? 0xFFFF : static_cast<uint32_t>(items.size()));
    put16(out, options.zip64 ? 0xFFFF : static_cast<uint32_t>(items.size()));
    put32(out, sat ? sat : static_cast<uint32_t>(central.size()));
    put32(out, sat ? sat : static_cast<uint32_t>(centralAt));
    put16(out, 0);
    if (layout != nullptr) {
        *layout = where;
    }
    return out;
}

} // namespace ziptest

#endif
