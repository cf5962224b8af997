// zlib's inflater, and the choice between it and ISA-L's.
#include "inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zipfs {
namespace {

// Inflates raw deflate through one z_stream that start() sets up or rewinds, give() points at
// input and run() drains into the caller's buffer. A run asked for a boundary may stop between
// blocks, where keepable() holds and keep() copies out the window that a later start() puts back.
// The free functions below pick zlib or ISA-L by build and kind.
constexpr uInt kWindow = 32768;

class ZlibInflater final : public Inflater {
public:
    ~ZlibInflater() override {
        if (live_) {
            inflateEnd(&stream_);
        }
    }

    size_t checkpointBytes() const override { return kWindow; }

    // The first call allocates zlib's state and later ones reuse it. Negative window bits mean raw
    // deflate, with no zlib header or trailer expected.
    int start(const Checkpoint *point) override {
        if (!live_) {
            if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
                return ENOMEM;
            }
            live_ = true;
        } else if (inflateReset(&stream_) != Z_OK) {
            return EIO;
        }
        // Input left from the old position must not be decoded at the new one; give() has to
        // follow.
        stream_.avail_in = 0;
        // Deflate fills bytes from the low bit up, so the unread bits are the high ones: with bits
        // 3 and last 0xB4, 0xB4 >> 5 primes 5 (binary 101).
        if (point != nullptr &&
            ((point->bits != 0 && inflatePrime(&stream_, point->bits, point->last >> (8 - point->bits)) != Z_OK) ||
             inflateSetDictionary(&stream_, point->kept.get(), point->length) != Z_OK)) {
            return EIO;
        }
        return 0;
    }

    void give(const unsigned char *in, size_t length) override {
        stream_.next_in = const_cast<Bytef *>(in);
        stream_.avail_in = static_cast<uInt>(length);
    }

    size_t unused() const override { return stream_.avail_in; }

    Status run(unsigned char *to, size_t room, bool boundary, size_t &made) override {
        // Stopping at every block boundary costs time: only where a
        // checkpoint is due.
        const uInt space = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
        stream_.next_out = to;
        stream_.avail_out = space;
        const int rc = inflate(&stream_, boundary ? Z_BLOCK : Z_NO_FLUSH);
        made = space - stream_.avail_out;
        if (rc == Z_STREAM_END) {
            return Status::End;
        }
        if (rc == Z_OK || (rc == Z_BUF_ERROR && made != 0)) {
            return Status::Ok;
        }
        // Damaged, or wanting more than the entry stores; or its window,
        // allocated at the first output, not had.
        cause_ = rc == Z_MEM_ERROR ? ENOMEM : EIO;
        return Status::Bad;
    }

    int cause() const override { return cause_; }

    // Right after a block, and not the last one.
    bool keepable() const override { return (stream_.data_type & 128) != 0 && (stream_.data_type & 64) == 0; }
    // Counts a byte's leftover bits only where keepable() holds; elsewhere zlib may hold more than
    // seven.
    int bitsHeld() const override { return stream_.data_type & 7; }

    bool keep(Checkpoint &point) override {
        point.bits = bitsHeld();
        point.kept.reset(new unsigned char[kWindow]);
        uInt length = 0;
        if (inflateGetDictionary(&stream_, point.kept.get(), &length) != Z_OK) {
            return false;
        }
        // Shorter than the window early on: after 1000 bytes of output it is 1000.
        point.length = length;
        return true;
    }

private:
    z_stream stream_{};
    bool live_ = false;
    int cause_ = EIO;
};

} // namespace

bool haveInflate(Inflate kind) {
#if defined(ZEL_ZIPFS_ISAL)
    (void)kind;
    return true;
#else
    return kind == Inflate::Zlib;
#endif
}

uint32_t crc32Of(uint32_t crc, const unsigned char *bytes, size_t length) {
#if defined(ZEL_ZIPFS_ISAL)
    return isalCrc32(crc, bytes, length);
#else
    // crc32_z takes a size_t, so a long length is not cut to uInt.
    return static_cast<uint32_t>(crc32_z(crc, bytes, length));
#endif
}

std::unique_ptr<Inflater> makeInflater(Inflate kind) {
#if defined(ZEL_ZIPFS_ISAL)
    if (kind == Inflate::Isal) {
        return makeIsalInflater();
    }
#else
    (void)kind;
#endif
    return std::unique_ptr<Inflater>(new ZlibInflater());
}

size_t checkpointBytesOf(Inflate kind) {
#if defined(ZEL_ZIPFS_ISAL)
    if (kind == Inflate::Isal) {
        return isalCheckpointBytes();
    }
#else
    (void)kind;
#endif
    return kWindow;
}

} // namespace zipfs
