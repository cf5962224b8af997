// Streams the zip pair's tests pack by each format's own library, where
// the build has it (the ZEL_ZIPFS_* of the pair it links).
#ifndef ZELIOSTUB_TESTS_PACKS_H
#define ZELIOSTUB_TESTS_PACKS_H

#include <gtest/gtest.h>
#include <zlib.h>

#if defined(ZEL_ZIPFS_BZIP2)
#include <bzlib.h>
#endif
#if defined(ZEL_ZIPFS_LZMA)
#include <lzma.h>
#endif
#if defined(ZEL_ZIPFS_ZSTD)
#include <zstd.h>
#endif

#include "../../pairs/src/zipfs/parts.h"

#include <cstdint>
#include <string>

namespace ziptest {

// Raw deflate of bytes, ended by a full flush (then at a byte boundary,
// its window let go) or finished.
inline std::string deflated(const std::string &bytes, bool finish) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::string();
    }
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, finish ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == (finish ? Z_STREAM_END : Z_OK) ? out : std::string();
}

#if defined(ZEL_ZIPFS_BZIP2)
// One bzip2 stream of bytes at level (1 to 9: its block size).
inline std::string bzip2Of(const std::string &bytes, int level) {
    unsigned n = static_cast<unsigned>(bytes.size() + bytes.size() / 100 + 600);
    std::string packed(n, '\0');
    if (BZ2_bzBuffToBuffCompress(&packed[0], &n, const_cast<char *>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                 level, 0, 0) != BZ_OK) {
        ADD_FAILURE() << "BZ2_bzBuffToBuffCompress";
        return std::string();
    }
    packed.resize(n);
    return packed;
}
#endif

// What method makes of bytes by its own library, each piece of at most
// `piece` bytes its own zstd frame, bzip2 stream or xz stream; empty where
// this build does not read the method.
inline std::string packAs(uint16_t method, const std::string &bytes, size_t piece = SIZE_MAX, bool endMarker = true) {
    std::string out;
    for (size_t at = 0; at < bytes.size() || (at == 0 && bytes.empty()); at += piece) {
        const std::string part = bytes.substr(at, piece);
        std::string packed;
        switch (method) {
#if defined(ZEL_ZIPFS_ZSTD)
        case zipfs::kZstd: {
            packed.resize(ZSTD_compressBound(part.size()));
            const size_t n = ZSTD_compress(&packed[0], packed.size(), part.data(), part.size(), 3);
            if (ZSTD_isError(n) != 0) {
                ADD_FAILURE() << "ZSTD_compress";
                return std::string();
            }
            packed.resize(n);
            break;
        }
#endif
#if defined(ZEL_ZIPFS_BZIP2)
        case zipfs::kBzip2:
            packed = bzip2Of(part, 1);
            break;
#endif
#if defined(ZEL_ZIPFS_LZMA)
        case zipfs::kXz: {
            packed.resize(lzma_stream_buffer_bound(part.size()));
            size_t n = 0;
            if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t *>(part.data()),
                                        part.size(), reinterpret_cast<uint8_t *>(&packed[0]), &n,
                                        packed.size()) != LZMA_OK) {
                ADD_FAILURE() << "lzma_easy_buffer_encode";
                return std::string();
            }
            packed.resize(n);
            break;
        }
        case zipfs::kLzma: {
            if (at != 0) {
                ADD_FAILURE() << "an LZMA entry is one stream";
                return std::string();
            }
            lzma_options_lzma options;
            lzma_lzma_preset(&options, 1);
            options.dict_size = 1 << 16;
            options.ext_flags = 0; // LZMA1EXT without its flag: no end marker
            lzma_filter filters[2] = {{endMarker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
                                      {LZMA_VLI_UNKNOWN, nullptr}};
            uint8_t props[5];
            lzma_properties_encode(&filters[0], props);
            // Zip's header first: the writer's version, the properties' length.
            packed = std::string{9, 20, 5, 0} + std::string(reinterpret_cast<char *>(props), 5);
            const size_t head = packed.size();
            packed.resize(head + part.size() + part.size() / 2 + 1024);
            size_t n = head;
            if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t *>(part.data()), part.size(),
                                       reinterpret_cast<uint8_t *>(&packed[0]), &n, packed.size()) != LZMA_OK) {
                ADD_FAILURE() << "lzma_raw_buffer_encode";
                return std::string();
            }
            packed.resize(n);
            break;
        }
#else
            (void)endMarker;
#endif
        default:
            return std::string();
        }
        out += packed;
        if (bytes.empty()) {
            break;
        }
    }
    return out;
}

} // namespace ziptest

#endif
