// The zip pair's decoders of bzip2, LZMA, xz and zstd entries against each
// format's own library decoding the same bytes in one go. The input's first
// byte picks the method, its second how the pair reads; the rest is the
// entry's stored bytes. Where the library decodes them whole, the pair,
// told the size and CRC-32 of what it made, must serve exactly those bytes,
// in reads of changing sizes and again at offsets taken from the input.
// Where the library refuses them, the pair, told the size and CRC-32 of
// what it could read itself, must still refuse to serve the entry to its
// end. Only the pair's own memory bound may make it refuse what the library
// reads (ENOMEM), and only a library's bound what the pair reads.
#include "../pairs/src/zipfs/parts.h"

#include <zelIOStub/zipfs.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(ZEL_ZIPFS_BZIP2)
#include <bzlib.h>
#endif
#if defined(ZEL_ZIPFS_LZMA)
#include <lzma.h>
#endif
#if defined(ZEL_ZIPFS_ZSTD)
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace {

[[noreturn]] void broken(const char *what, unsigned long long a, unsigned long long b) {
    std::fprintf(stderr, "%s: %llu, %llu\n", what, a, b);
    std::abort();
}

// What the fuzzer lets an entry stand for.
constexpr size_t kMost = size_t{1} << 20;

enum class Reference { Whole, Refused, Bound };

// The library's own decoding of the stored bytes, in one go.
Reference reference(uint16_t method, const uint8_t *data, size_t size, std::string &out) {
    out.assign(kMost + 1, '\0');
    switch (method) {
#if defined(ZEL_ZIPFS_ZSTD)
    case zipfs::kZstd: {
        // libzstd's streaming decoder over all the input at once (its
        // one-call decoder takes blocks larger than their frame's window,
        // which the format forbids), every frame zstd's or a skippable one:
        // libzstd also reads the formats before zstd 1.0, which are not zip's.
        ZSTD_DCtx *context = ZSTD_createDCtx();
        if (context == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 27)) != 0) {
            ZSTD_freeDCtx(context);
            return Reference::Bound;
        }
        ZSTD_inBuffer in = {data, size, 0};
        ZSTD_outBuffer made = {&out[0], out.size(), 0};
        Reference verdict = Reference::Whole;
        bool between = true;
        while (verdict == Reference::Whole && !(between && in.pos == size)) {
            if (between) {
                const uint8_t *at = data + in.pos;
                const uint32_t magic = size - in.pos < 4 ? 0
                                                         : static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                                               static_cast<uint32_t>(at[2]) << 16 |
                                                               static_cast<uint32_t>(at[3]) << 24;
                if (magic != 0xFD2FB528u && (magic & 0xFFFFFFF0u) != 0x184D2A50u) {
                    verdict = Reference::Refused;
                    break;
                }
            }
            const size_t before = in.pos + made.pos;
            const size_t rc = ZSTD_decompressStream(context, &made, &in);
            if (ZSTD_isError(rc) != 0) {
                const ZSTD_ErrorCode code = ZSTD_getErrorCode(rc);
                verdict = code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation
                              ? Reference::Bound
                              : Reference::Refused;
            } else if (made.pos == made.size) {
                verdict = Reference::Bound; // more than an entry may be here
            } else if (rc != 0 && in.pos + made.pos == before) {
                verdict = Reference::Refused; // a frame cut short
            }
            between = rc == 0;
        }
        ZSTD_freeDCtx(context);
        out.resize(made.pos);
        return verdict;
    }
#endif
#if defined(ZEL_ZIPFS_BZIP2)
    case zipfs::kBzip2: {
        // Streams end to end, each decoded by the library's one call.
        size_t made = 0, used = 0;
        while (used < size) {
            bz_stream s{};
            if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
                return Reference::Bound;
            }
            s.next_in = const_cast<char *>(reinterpret_cast<const char *>(data + used));
            s.avail_in = static_cast<unsigned>(size - used);
            s.next_out = &out[made];
            s.avail_out = static_cast<unsigned>(out.size() - made);
            const int rc = BZ2_bzDecompress(&s);
            used = size - s.avail_in;
            made = out.size() - s.avail_out;
            BZ2_bzDecompressEnd(&s);
            if (rc != BZ_STREAM_END) {
                return made == out.size() ? Reference::Bound : Reference::Refused;
            }
        }
        out.resize(made);
        return Reference::Whole;
    }
#endif
#if defined(ZEL_ZIPFS_LZMA)
    case zipfs::kXz: {
        size_t in = 0, made = 0;
        uint64_t memlimit = uint64_t{ZIPFS_WINDOW_MAX} + (uint64_t{1} << 20);
        const lzma_ret rc = lzma_stream_buffer_decode(&memlimit, LZMA_CONCATENATED, nullptr, data, &in, size,
                                                      reinterpret_cast<uint8_t *>(&out[0]), &made, out.size());
        if (rc != LZMA_OK) {
            return rc == LZMA_MEMLIMIT_ERROR || rc == LZMA_MEM_ERROR || rc == LZMA_BUF_ERROR ? Reference::Bound
                                                                                             : Reference::Refused;
        }
        out.resize(made);
        return Reference::Whole;
    }
    case zipfs::kLzma: {
        // Zip's 4-byte header, then the 5 bytes of properties; liblzma's
        // raw decoder, which needs the end marker to know the end: a stream
        // without one, which the pair reads by the entry's size, it cannot
        // judge, so its refusals judge nothing.
        if (size < 9 || data[2] != 5 || data[3] != 0) {
            return Reference::Refused;
        }
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, data + 4, 5) != LZMA_OK) {
            return Reference::Refused;
        }
        auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
        const bool tooLarge = options->dict_size > (uint32_t{1} << 24);
        size_t in = 9, made = 0;
        const lzma_ret rc = tooLarge ? LZMA_MEMLIMIT_ERROR
                                     : lzma_raw_buffer_decode(filters, nullptr, data, &in, size,
                                                              reinterpret_cast<uint8_t *>(&out[0]), &made, out.size());
        free(options);
        if (rc == LZMA_OK) {
            out.resize(made);
            return Reference::Whole;
        }
        return Reference::Bound;
    }
#endif
    default:
        (void)data;
        (void)size;
        return Reference::Bound;
    }
}

// Reads the entry whole in reads of changing sizes: the bytes, and the
// cause of the read that stopped short.
std::string readWhole(zipfs::Reader &reader, uint64_t size, uint8_t pattern, int &cause) {
    std::string out;
    std::string chunk(65536, '\0');
    cause = 0;
    size_t step = 1 + pattern % 97;
    while (out.size() <= size) {
        const size_t want = std::min(chunk.size(), step);
        const size_t got = reader.read(out.size(), &chunk[0], want, cause);
        if (got > want || out.size() + got > size) {
            broken("a read returned more than asked or than the entry holds", got, want);
        }
        out.append(chunk, 0, got);
        if (got == 0 || cause != 0) {
            break;
        }
        step = step * 7 % 65521 + 1;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    static const uint16_t methods[] = {zipfs::kZstd, zipfs::kXz, zipfs::kBzip2, zipfs::kLzma};
    const uint16_t method = methods[data[0] % 4];
    const uint8_t pattern = data[1];
    data += 2;
    size -= 2;
    if (!zipfs::haveMethod(method)) {
        return 0;
    }
    std::string expected;
    const Reference verdict = reference(method, data, size, expected);
    if (verdict == Reference::Bound) {
        return 0;
    }
    zipfs::MemorySource source(data, size);
    zipfs::Entry entry = {0, size, kMost, 0, method, 0};
    if (verdict == Reference::Whole) {
        entry.size = expected.size();
        entry.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(expected.data()),
                                                static_cast<uInt>(expected.size())));
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        const std::string got = readWhole(reader, entry.size, pattern, cause);
        if (cause == ENOMEM) {
            return 0; // the pair's own bound, tighter than the library's
        }
        if (got != expected || cause != 0) {
            broken("the pair does not serve what the library decodes (served, cause)", got.size(),
                   static_cast<unsigned long long>(cause));
        }
        // Again at offsets from the input, through the checkpoints.
        for (size_t i = 0; i < 16 && !expected.empty(); ++i) {
            const size_t at = (data[i % size] * 7919u + i * 104729u) % expected.size();
            char piece[4096];
            const size_t n = reader.read(at, piece, sizeof piece, cause);
            if (n != std::min(sizeof piece, expected.size() - at) || expected.compare(at, n, piece, n) != 0) {
                broken("a read at an offset differs", at, n);
            }
        }
        return 0;
    }
    // Refused by the library: what the pair reads of it, as if it were the
    // whole entry, must still not be served to its end.
    std::string partial;
    {
        zipfs::Reader reader(source, entry, 0);
        int cause = 0;
        partial = readWhole(reader, entry.size, pattern, cause);
        if ((cause == 0 && partial.size() == entry.size) || cause == ENOMEM || partial.empty()) {
            // More than the fuzzer lets an entry be; the pair's bound; or
            // nothing, as an empty entry is whatever its stream.
            return 0;
        }
    }
    entry.size = partial.size();
    entry.crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(partial.data()), static_cast<uInt>(partial.size())));
    zipfs::Reader reader(source, entry, 0);
    int cause = 0;
    const std::string again = readWhole(reader, entry.size, pattern, cause);
    if (cause == 0 && again.size() == entry.size) {
        broken("the pair serves to its end a stream the library refuses (bytes, method)", again.size(), method);
    }
    return 0;
}
