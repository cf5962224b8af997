#include "fold.h"
#include "fold_table.h"

#include <algorithm>
#include <iterator>

namespace searchfs {

uint32_t foldCodePoint(uint32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    const auto *end = std::end(kFolds);
    const auto *found = std::lower_bound(std::begin(kFolds), end, c,
                                         [](const uint32_t (&row)[2], uint32_t code) { return row[0] < code; });
    return found != end && (*found)[0] == c ? (*found)[1] : c;
}

namespace {

// The code point at bytes (length left), and how many bytes it takes; 0
// where they do not begin a well-formed one.
size_t decode(const unsigned char *bytes, size_t length, uint32_t &c) {
    const unsigned char lead = bytes[0];
    size_t size = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, c = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, c = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, c = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (size > length) {
        return 0;
    }
    for (size_t i = 1; i < size; ++i) {
        if ((bytes[i] & 0xC0u) != 0x80u) {
            return 0;
        }
        c = (c << 6) | (bytes[i] & 0x3Fu);
    }
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    return c < least || c > 0x10FFFF || surrogate ? 0 : size;
}

void encode(uint32_t c, std::string &out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

void appendFolded(const char *bytes, size_t length, std::string &out) {
    const auto *at = reinterpret_cast<const unsigned char *>(bytes);
    while (length != 0) {
        if (*at < 0x80) { // the common case, a byte at a time
            out += static_cast<char>(*at >= 'A' && *at <= 'Z' ? *at + ('a' - 'A') : *at);
            ++at, --length;
            continue;
        }
        uint32_t c = 0;
        const size_t size = decode(at, length, c);
        if (size == 0) {
            out += static_cast<char>(*at);
            ++at, --length;
            continue;
        }
        encode(foldCodePoint(c), out);
        at += size, length -= size;
    }
}

} // namespace searchfs
