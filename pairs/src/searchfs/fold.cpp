#include "fold.h"
#include "fold_table.h"

#include <algorithm>
#include <cstring>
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

// c as UTF-8 into out (four bytes at most): how many.
size_t encode(uint32_t c, char *out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// The next code point of bytes folded, as UTF-8 into out: how many bytes
// of the input it took (the fold's own length in made).
size_t foldNext(const unsigned char *at, size_t length, char *out, size_t &made) {
    if (*at < 0x80) {
        out[0] = static_cast<char>(*at >= 'A' && *at <= 'Z' ? *at + ('a' - 'A') : *at);
        made = 1;
        return 1;
    }
    uint32_t c = 0;
    const size_t size = decode(at, length, c);
    if (size == 0) {
        out[0] = static_cast<char>(*at);
        made = 1;
        return 1;
    }
    made = encode(foldCodePoint(c), out);
    return size;
}

} // namespace

namespace {

char asciiFolded(unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Eight bytes at once, each below 0x80, with 'A' to 'Z' lowered: a byte's
// top bit is set by one sum and not the other exactly where it is a capital.
uint64_t asciiFolded8(uint64_t bytes) {
    constexpr uint64_t kEach = 0x0101010101010101u;
    const uint64_t fromA = bytes + (0x80 - 'A') * kEach;
    const uint64_t pastZ = bytes + (0x80 - 'Z' - 1) * kEach;
    return bytes | (((fromA ^ pastZ) & 0x80 * kEach) >> 2);
}

bool same(const char *a, const char *b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

void appendFolded(const char *bytes, size_t length, std::string &out) {
    const auto *at = reinterpret_cast<const unsigned char *>(bytes);
    // The ASCII before the first other byte, as most names are: a byte for
    // a byte, written in place.
    size_t ascii = 0;
    while (ascii < length && at[ascii] < 0x80) {
        ++ascii;
    }
    const size_t start = out.size();
    out.resize(start + ascii);
    std::transform(at, at + ascii, out.begin() + static_cast<std::ptrdiff_t>(start), asciiFolded);
    at += ascii, length -= ascii;
    while (length != 0) {
        if (*at < 0x80) {
            out += asciiFolded(*at);
            ++at, --length;
            continue;
        }
        char code[4];
        size_t made = 0;
        const size_t took = foldNext(at, length, code, made);
        out.append(code, made);
        at += took, length -= took;
    }
}

std::string folded(const std::string &name) {
    std::string out;
    out.reserve(name.size());
    appendFolded(name.data(), name.size(), out);
    return out;
}

bool foldEqual(const char *a, size_t aLength, const char *b, size_t bLength) {
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    while (aLength != 0 && bLength != 0) {
        if (*x < 0x80 && *y < 0x80) { // ASCII both: a byte each
            if (asciiFolded(*x) != asciiFolded(*y)) {
                return false;
            }
            ++x, --aLength, ++y, --bLength;
            continue;
        }
        char xs[4], ys[4];
        size_t xMade = 0, yMade = 0;
        const size_t xTook = foldNext(x, aLength, xs, xMade);
        const size_t yTook = foldNext(y, bLength, ys, yMade);
        if (xMade != yMade || !same(xs, ys, xMade)) {
            return false;
        }
        x += xTook, aLength -= xTook;
        y += yTook, bLength -= yTook;
    }
    return aLength == 0 && bLength == 0;
}

bool foldsTo(const char *bytes, size_t length, const char *form, size_t formLength) {
    const auto *at = reinterpret_cast<const unsigned char *>(bytes);
    size_t matched = 0;
    // ASCII first, as most names are: a byte for a byte, until the first
    // other byte (a fold of one may be longer or shorter).
    const size_t both = std::min(length, formLength);
    for (; matched + 8 <= both; matched += 8) {
        uint64_t word = 0, wanted = 0;
        std::memcpy(&word, at + matched, 8);
        if ((word & 0x8080808080808080u) != 0) {
            break;
        }
        std::memcpy(&wanted, form + matched, 8);
        if (asciiFolded8(word) != wanted) {
            return false;
        }
    }
    while (matched < both && at[matched] < 0x80) {
        if (asciiFolded(at[matched]) != form[matched]) {
            return false;
        }
        ++matched;
    }
    at += matched, length -= matched;
    while (length != 0) {
        if (*at < 0x80) {
            if (matched == formLength || form[matched] != asciiFolded(*at)) {
                return false;
            }
            ++matched, ++at, --length;
            continue;
        }
        char code[4];
        size_t made = 0;
        const size_t took = foldNext(at, length, code, made);
        if (matched + made > formLength || !same(code, form + matched, made)) {
            return false;
        }
        matched += made;
        at += took, length -= took;
    }
    return matched == formLength;
}

} // namespace searchfs
