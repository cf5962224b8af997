// The methods beyond stored and deflated, each on its format's own library
// where the build found it: bzip2 (ZEL_ZIPFS_BZIP2, libbz2), LZMA and xz
// (ZEL_ZIPFS_LZMA, liblzma), zstd (ZEL_ZIPFS_ZSTD, libzstd). Every decoder
// holds what it allocates to what the entry may need, and at most
// ZIPFS_WINDOW_MAX: an archive's fields ask for memory, they never decide
// it alone.
#include "parts.h"

#include <zelIOStub/zipfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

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

namespace zipfs {
namespace {

// A decoder over a stream whose input the caller hands on in pieces, and
// whose end is the end of the entry's stored bytes. taken_ counts the
// input the library has used, from the entry's first stored byte.
class StreamDecoder : public Inflater {
public:
    StreamDecoder(uint64_t packed, uint64_t size) : packed_(packed), size_(size) {}

    size_t checkpointBytes() const override { return 0; }
    void give(const unsigned char *in, size_t length) override {
        in_ = in;
        left_ = length;
    }
    size_t unused() const override { return left_; }
    bool keepable() const override { return false; }
    int bitsHeld() const override { return 0; }
    bool keep(Checkpoint &point) override {
        point.bits = 0;
        point.length = 0;
        return true;
    }
    int cause() const override { return cause_; }

    // A library's state after it reports an error is its own: libbz2, for
    // one, goes on and may report a stream's end. So a stream that went bad
    // stays bad until it starts again.
    Status run(unsigned char *to, size_t room, bool boundary, size_t &made) final {
        made = 0;
        return failed_ ? Status::Bad : decode(to, room, boundary, made);
    }

protected:
    // run's work, made 0 on entry, while the stream is good.
    virtual Status decode(unsigned char *to, size_t room, bool boundary, size_t &made) = 0;
    Status bad(int cause) {
        cause_ = cause;
        failed_ = true;
        return Status::Bad;
    }
    // Whether every stored byte has been handed on.
    bool allGiven() const { return taken_ + left_ >= packed_; }
    void took(size_t used) {
        in_ += used;
        left_ -= used;
        taken_ += used;
    }
    // The input starts again at stored byte at, none of it given yet.
    void restart(uint64_t at) {
        taken_ = at;
        left_ = 0;
        failed_ = false;
    }
    const unsigned char *input() const { return in_; }
    size_t left() const { return left_; }
    uint64_t taken() const { return taken_; }
    uint64_t packed() const { return packed_; }
    uint64_t size() const { return size_; }

private:
    const uint64_t packed_;
    const uint64_t size_;
    const unsigned char *in_ = nullptr;
    size_t left_ = 0;
    uint64_t taken_ = 0;
    int cause_ = EIO;
    bool failed_ = false;
};

#if defined(ZEL_ZIPFS_ZSTD)
constexpr uint32_t kFrameMagic = 0xFD2FB528u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u; // and the 15 after it
constexpr uint32_t kSkippableMask = 0xFFFFFFF0u;

// One or more zstd frames (and skippable ones). Each frame starts afresh,
// so the end of one is a place to start again from that keeps nothing.
// A frame's window is held to the entry's size rounded up to a power of
// two, at least 8 MiB (what zstd's writers use for a stream of unknown
// size, up to level 19) and at most ZIPFS_WINDOW_MAX: one that asks for
// more is refused before it is allocated. Only zstd 1.0's frames are
// handed on: libzstd may also read the formats before it (zstd 0.x's, with
// buffers of their own and no window bound of ours), which no zip writer
// makes, so a frame whose magic is not zstd's or a skippable frame's is
// refused before its fourth byte reaches the library.
class ZstdDecoder final : public StreamDecoder {
public:
    ZstdDecoder(uint64_t packed, uint64_t size) : StreamDecoder(packed, size) {
        stream_ = ZSTD_createDStream();
        if (stream_ == nullptr) {
            throw std::bad_alloc();
        }
        int log = 23;
        while (log < kWindowLogMax && (uint64_t{1} << log) < size) {
            ++log;
        }
        if (ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, log)) != 0) {
            ZSTD_freeDStream(stream_);
            throw std::bad_alloc();
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

    int start(const Checkpoint *point) override {
        if (ZSTD_isError(ZSTD_DCtx_reset(stream_, ZSTD_reset_session_only)) != 0) {
            return EIO;
        }
        restart(point != nullptr ? point->in : 0);
        between_ = true;
        frameAt(taken());
        return 0;
    }

    Status decode(unsigned char *to, size_t room, bool boundary, size_t &made) override {
        while (made < room) {
            if (between_ && taken() == packed()) {
                return Status::End;
            }
            // The frame's magic, as its bytes come: none of them has gone to
            // the library unseen (it takes only what it is given).
            while (magicHave_ < 4 && frameStart_ + magicHave_ < taken() + left()) {
                magic_ |= static_cast<uint32_t>(input()[static_cast<size_t>(frameStart_ + magicHave_ - taken())])
                          << (8 * magicHave_);
                ++magicHave_;
                if (magicHave_ == 4 && magic_ != kFrameMagic && (magic_ & kSkippableMask) != kSkippableMagic) {
                    return bad(EIO);
                }
            }
            ZSTD_inBuffer in = {input(), left(), 0};
            ZSTD_outBuffer out = {to, room, made};
            const size_t rc = ZSTD_decompressStream(stream_, &out, &in);
            const bool moved = in.pos != 0 || out.pos != made;
            took(in.pos);
            made = out.pos;
            if (ZSTD_isError(rc) != 0) {
                const ZSTD_ErrorCode code = ZSTD_getErrorCode(rc);
                return bad(code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation
                               ? ENOMEM
                               : EIO);
            }
            between_ = rc == 0;
            if (between_) {
                frameAt(taken());
            }
            if (between_ && boundary) {
                return Status::Ok;
            }
            if (!moved) {
                // Wants input: more to come, or a frame cut short.
                return left() == 0 && !allGiven() ? Status::Ok : bad(EIO);
            }
        }
        return Status::Ok;
    }

    bool keepable() const override { return between_; }

private:
    // The next frame starts at stored byte at.
    void frameAt(uint64_t at) {
        frameStart_ = at;
        magicHave_ = 0;
        magic_ = 0;
    }

    static constexpr int kWindowLogMax = 27;
    static_assert((uint64_t{1} << kWindowLogMax) == ZIPFS_WINDOW_MAX, "the documented limit");
    ZSTD_DStream *stream_;
    bool between_ = true;
    uint64_t frameStart_ = 0;
    uint32_t magic_ = 0;
    uint32_t magicHave_ = 0;
};
#endif

#if defined(ZEL_ZIPFS_BZIP2)
// One or more bzip2 streams, end to end (as parallel writers make them):
// each starts afresh, a place to start again from. libbz2 takes 4 bytes
// for each byte a block may hold, by the block size the stream's header
// declares (its level: up to 900,000 bytes, 3.6 MiB), whatever the entry's
// size. A block holds at most 5/4 of the bytes it stands for (bzip2's runs
// of four take a fifth byte), so the header is handed on declaring no more
// than that for the entry's size: a small entry's stream costs 400 KB, and
// a block larger than it declared is libbz2's own error.
class Bzip2Decoder final : public StreamDecoder {
public:
    Bzip2Decoder(uint64_t packed, uint64_t size) : StreamDecoder(packed, size) {
        const uint64_t most = size + size / 4 + 64;
        level_ = static_cast<char>('1' + std::min<uint64_t>(8, most / 100000));
    }
    ~Bzip2Decoder() override { stop(); }

    int start(const Checkpoint *point) override {
        stop();
        restart(point != nullptr ? point->in : 0);
        return 0;
    }

    Status decode(unsigned char *to, size_t room, bool boundary, size_t &made) override {
        while (made < room) {
            if (!live_) {
                if (taken() == packed()) {
                    return Status::End;
                }
                if (const int failed = begin()) {
                    return failed == EAGAIN ? Status::Ok : bad(failed);
                }
            }
            // libbz2 counts in unsigned int: the pieces are far smaller.
            stream_.next_in = const_cast<char *>(reinterpret_cast<const char *>(input()));
            stream_.avail_in = static_cast<unsigned>(std::min<size_t>(left(), 1u << 30));
            stream_.next_out = reinterpret_cast<char *>(to + made);
            stream_.avail_out = static_cast<unsigned>(std::min<size_t>(room - made, 1u << 30));
            const unsigned inBefore = stream_.avail_in;
            const unsigned outBefore = stream_.avail_out;
            const int rc = BZ2_bzDecompress(&stream_);
            took(inBefore - stream_.avail_in);
            made += outBefore - stream_.avail_out;
            if (rc == BZ_STREAM_END) {
                stop();
                if (boundary) {
                    return taken() == packed() ? Status::End : Status::Ok;
                }
                continue;
            }
            if (rc != BZ_OK) {
                return bad(rc == BZ_MEM_ERROR ? ENOMEM : EIO);
            }
            if (inBefore == stream_.avail_in && outBefore == stream_.avail_out) {
                return left() == 0 && !allGiven() ? Status::Ok : bad(EIO);
            }
        }
        return Status::Ok;
    }

    bool keepable() const override { return !live_ && header_ == 0; }

private:
    // A stream's 4-byte header ("BZh" and its level), taken from the input
    // and handed on with the level held to level_: 0, EAGAIN (more input
    // wanted), or a cause.
    int begin() {
        while (header_ < sizeof head_) {
            if (left() == 0) {
                return allGiven() ? EIO : EAGAIN;
            }
            head_[header_++] = static_cast<char>(*input());
            took(1);
        }
        header_ = 0;
        if (head_[0] != 'B' || head_[1] != 'Z' || head_[2] != 'h' || head_[3] < '1' || head_[3] > '9') {
            return EIO;
        }
        head_[3] = std::min(head_[3], level_);
        std::memset(&stream_, 0, sizeof stream_);
        const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
        if (rc != BZ_OK) {
            return rc == BZ_MEM_ERROR ? ENOMEM : EIO;
        }
        live_ = true;
        stream_.next_in = head_;
        stream_.avail_in = sizeof head_;
        char none = 0;
        stream_.next_out = &none;
        stream_.avail_out = 0;
        const int fed = BZ2_bzDecompress(&stream_);
        if (fed != BZ_OK || stream_.avail_in != 0) {
            return fed == BZ_MEM_ERROR ? ENOMEM : EIO;
        }
        return 0;
    }

    void stop() {
        if (live_) {
            BZ2_bzDecompressEnd(&stream_);
            live_ = false;
        }
    }

    bz_stream stream_{};
    bool live_ = false;
    char level_;
    char head_[4] = {};
    size_t header_ = 0;
};
#endif

#if defined(ZEL_ZIPFS_LZMA)
constexpr uint64_t kLzmaSlack = uint64_t{1} << 20; // liblzma's state beside the dictionary

// liblzma's streams, shared by LZMA and xz: lzma_code until the stream
// ends, with LZMA_FINISH once every stored byte is in.
class LzmaStream : public StreamDecoder {
public:
    using StreamDecoder::StreamDecoder;
    ~LzmaStream() override { lzma_end(&stream_); }

protected:
    // Runs the coder set up in stream_ into to; made grows.
    Status code(unsigned char *to, size_t room, size_t &made) {
        while (made < room) {
            stream_.next_in = input();
            stream_.avail_in = left();
            stream_.next_out = to + made;
            stream_.avail_out = room - made;
            const size_t inBefore = stream_.avail_in;
            const size_t outBefore = stream_.avail_out;
            const lzma_ret rc = lzma_code(&stream_, allGiven() ? LZMA_FINISH : LZMA_RUN);
            took(inBefore - stream_.avail_in);
            made += outBefore - stream_.avail_out;
            if (rc == LZMA_STREAM_END) {
                return Status::End;
            }
            if (rc == LZMA_MEM_ERROR || rc == LZMA_MEMLIMIT_ERROR) {
                return bad(ENOMEM);
            }
            if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
                return bad(EIO);
            }
            if (inBefore == stream_.avail_in && outBefore == stream_.avail_out) {
                return left() == 0 && !allGiven() ? Status::Ok : bad(EIO);
            }
        }
        return Status::Ok;
    }

    // A fresh stream, input from the entry's first stored byte.
    void reset() {
        lzma_end(&stream_);
        stream_ = LZMA_STREAM_INIT;
        restart(0);
    }
    lzma_stream *stream() { return &stream_; }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Zip's LZMA: a 4-byte header (the writer's version, the properties'
// length: 5), LZMA's 5 bytes of properties, then the raw stream, ending at
// the entry's size with or without an end marker. The dictionary need
// never be larger than the entry: it is held to that, and one still larger
// than ZIPFS_WINDOW_MAX is refused before it is allocated.
class LzmaDecoder final : public LzmaStream {
public:
    using LzmaStream::LzmaStream;

    int start(const Checkpoint *) override {
        reset();
        header_ = 0;
        return 0;
    }

    Status decode(unsigned char *to, size_t room, bool, size_t &made) override {
        while (header_ < sizeof props_) {
            if (left() == 0) {
                return allGiven() ? bad(EIO) : Status::Ok;
            }
            props_[header_++] = *input();
            took(1);
            if (header_ == sizeof props_) {
                if (const int failed = begin()) {
                    return bad(failed);
                }
            }
        }
        return code(to, room, made);
    }

private:
    int begin() {
        if (props_[2] != 5 || props_[3] != 0) {
            return EIO;
        }
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (const lzma_ret rc = lzma_properties_decode(&filters[0], nullptr, props_ + 4, 5); rc != LZMA_OK) {
            return rc == LZMA_MEM_ERROR ? ENOMEM : EIO; // the options are allocated
        }
        lzma_options_lzma *options = static_cast<lzma_options_lzma *>(filters[0].options);
        options->dict_size = static_cast<uint32_t>(
            std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(options->dict_size, size())));
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options->ext_size_low = static_cast<uint32_t>(size());
        options->ext_size_high = static_cast<uint32_t>(size() >> 32);
        int failed = 0;
        if (options->dict_size > ZIPFS_WINDOW_MAX || lzma_raw_decoder_memusage(filters) > ZIPFS_WINDOW_MAX + kLzmaSlack) {
            failed = ENOMEM;
        } else {
            const lzma_ret rc = lzma_raw_decoder(stream(), filters);
            failed = rc == LZMA_OK ? 0 : rc == LZMA_MEM_ERROR ? ENOMEM : EIO;
        }
        free(options); // allocated by liblzma with malloc
        return failed;
    }

    unsigned char props_[9] = {};
    size_t header_ = 0;
};

// xz: one or more .xz streams end to end, with stream padding between,
// walked here block by block so that each block's start is a place to
// start again from (it keeps only the stream's check) and each block's
// dictionary is held to the entry's size, as LZMA's is; liblzma decodes
// each block and checks its own check. The index is read and its CRC-32
// checked; where the stream was read from its start, its records must be
// the blocks that were read, and the footer must match the header and the
// index's size.
class XzDecoder final : public LzmaStream {
public:
    XzDecoder(uint64_t packed, uint64_t size) : LzmaStream(packed, size) { filters_[0].id = LZMA_VLI_UNKNOWN; }
    ~XzDecoder() override { dropFilters(); }

    int start(const Checkpoint *point) override {
        reset();
        dropFilters();
        flags_ = lzma_stream_flags();
        have_ = 0;
        if (point == nullptr) {
            phase_ = Phase::StreamHeader;
            need_ = LZMA_STREAM_HEADER_SIZE;
        } else if ((point->state & kInPadding) != 0) {
            restart(point->in);
            phase_ = Phase::Padding; // at a multiple of 4 bytes of it
        } else {
            restart(point->in);
            flags_.check = static_cast<lzma_check>(point->state);
            flags_.backward_size = LZMA_VLI_UNKNOWN; // the footer says, and the index's size is checked
            phase_ = Phase::Next;
            whole_ = false; // the index's earlier records were not seen
        }
        return 0;
    }

    Status decode(unsigned char *to, size_t room, bool boundary, size_t &made) override {
        while (made < room) {
            if (phase_ == Phase::Block) {
                const Status status = code(to, room, made);
                if (status != Status::End) {
                    return status;
                }
                ++blocks_;
                unpadded_ += lzma_block_unpadded_size(&block_);
                uncompressed_ += block_.uncompressed_size;
                phase_ = Phase::Next;
                if (boundary) {
                    return Status::Ok;
                }
                continue;
            }
            if (left() == 0) {
                if (!allGiven()) {
                    return Status::Ok;
                }
                // The input ends: only after a stream and whole padding.
                return phase_ == Phase::Padding && have_ % 4 == 0 ? Status::End : bad(EIO);
            }
            if (const int failed = step()) {
                return bad(failed);
            }
            // Streams that yield nothing, and padding, are places to start
            // again from too: input alone can make a checkpoint due.
            if (boundary && keepable()) {
                return Status::Ok;
            }
        }
        return Status::Ok;
    }

    bool keepable() const override {
        return phase_ == Phase::Next || (phase_ == Phase::Padding && have_ % 4 == 0 && have_ != 0);
    }
    bool keep(Checkpoint &point) override {
        point.bits = 0;
        point.length = 0;
        point.state = phase_ == Phase::Padding ? kInPadding : static_cast<unsigned char>(flags_.check);
        return true;
    }

private:
    static constexpr unsigned char kInPadding = 0x80; // a checkpoint's state: in stream padding, not a check
    static_assert(LZMA_CHECK_ID_MAX < kInPadding, "a check's id fits beside the flag");
    enum class Phase { StreamHeader, Next, BlockHeader, Block, Index, Footer, Padding };
    enum class Field { Count, Unpadded, Uncompressed, Pad, Crc };

    // Takes one input byte, or a block header's: 0 or a cause.
    int step() {
        const unsigned char byte = *input();
        switch (phase_) {
        case Phase::StreamHeader:
        case Phase::Footer:
        case Phase::BlockHeader:
            bytes_[have_++] = byte;
            took(1);
            return have_ == need_ ? whole() : 0;
        case Phase::Next:
            if (byte == 0) {
                phase_ = Phase::Index;
                field_ = Field::Count;
                have_ = 0;
                indexCrc_ = crc32Of(0, &byte, 1);
                indexSize_ = 1;
                value_ = 0;
                shift_ = 0;
                records_ = 0;
                sumUnpadded_ = 0;
                sumUncompressed_ = 0;
                took(1);
                return 0;
            }
            phase_ = Phase::BlockHeader;
            need_ = lzma_block_header_size_decode(byte);
            have_ = 0;
            return step();
        case Phase::Index:
            took(1);
            return indexByte(byte);
        case Phase::Padding:
            if (byte == 0) {
                ++have_;
                took(1);
                return 0;
            }
            if (have_ % 4 != 0) {
                return EIO;
            }
            phase_ = Phase::StreamHeader;
            need_ = LZMA_STREAM_HEADER_SIZE;
            have_ = 0;
            return 0;
        case Phase::Block:
            break;
        }
        return EIO;
    }

    // A stream header, a block header or a footer, all its bytes in.
    int whole() {
        have_ = 0;
        if (phase_ == Phase::StreamHeader) {
            if (lzma_stream_header_decode(&flags_, bytes_) != LZMA_OK) {
                return EIO;
            }
            whole_ = true;
            blocks_ = unpadded_ = uncompressed_ = 0;
            phase_ = Phase::Next;
            return 0;
        }
        if (phase_ == Phase::Footer) {
            lzma_stream_flags footer;
            if (lzma_stream_footer_decode(&footer, bytes_) != LZMA_OK ||
                lzma_stream_flags_compare(&flags_, &footer) != LZMA_OK || footer.backward_size != indexSize_) {
                return EIO;
            }
            phase_ = Phase::Padding;
            return 0;
        }
        block_ = lzma_block();
        block_.version = 1;
        block_.check = flags_.check;
        block_.header_size = need_;
        block_.filters = filters_;
        if (const lzma_ret rc = lzma_block_header_decode(&block_, nullptr, bytes_); rc != LZMA_OK) {
            filters_[0].id = LZMA_VLI_UNKNOWN;
            return rc == LZMA_MEM_ERROR ? ENOMEM : EIO; // its filters' options are allocated
        }
        // No block of the entry yields more than the entry: neither need
        // its dictionary be larger.
        for (lzma_filter *filter = filters_; filter->id != LZMA_VLI_UNKNOWN; ++filter) {
            if (filter->id == LZMA_FILTER_LZMA2 && filter->options != nullptr) {
                auto *options = static_cast<lzma_options_lzma *>(filter->options);
                options->dict_size = static_cast<uint32_t>(
                    std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(options->dict_size, size())));
            }
        }
        int failed = 0;
        if (lzma_raw_decoder_memusage(filters_) > ZIPFS_WINDOW_MAX + kLzmaSlack) {
            failed = ENOMEM;
        } else {
            const lzma_ret rc = lzma_block_decoder(stream(), &block_);
            failed = rc == LZMA_OK ? 0 : rc == LZMA_MEM_ERROR ? ENOMEM : EIO;
        }
        dropFilters(); // the decoder keeps what it needs of them
        phase_ = Phase::Block;
        return failed;
    }

    // One byte of the index, after its indicator.
    int indexByte(unsigned char byte) {
        ++indexSize_;
        if (field_ == Field::Crc) {
            crcBytes_[have_++] = byte;
            if (have_ < 4) {
                return 0;
            }
            have_ = 0;
            const uint32_t stored = static_cast<uint32_t>(crcBytes_[0]) | static_cast<uint32_t>(crcBytes_[1]) << 8 |
                                    static_cast<uint32_t>(crcBytes_[2]) << 16 | static_cast<uint32_t>(crcBytes_[3]) << 24;
            if (stored != indexCrc_ ||
                (whole_ && (records_ != blocks_ || sumUnpadded_ != unpadded_ || sumUncompressed_ != uncompressed_))) {
                return EIO;
            }
            phase_ = Phase::Footer;
            need_ = LZMA_STREAM_HEADER_SIZE;
            return 0;
        }
        indexCrc_ = crc32Of(indexCrc_, &byte, 1);
        if (field_ == Field::Pad) {
            if (byte != 0) {
                return EIO;
            }
            if (indexSize_ % 4 == 0) {
                field_ = Field::Crc;
            }
            return 0;
        }
        // A multibyte integer: 7 bits a byte, at most 9 bytes, no
        // needless trailing zero byte.
        if (shift_ >= 63 || (byte == 0 && shift_ != 0)) {
            return EIO;
        }
        value_ |= static_cast<uint64_t>(byte & 0x7F) << shift_;
        shift_ += 7;
        if ((byte & 0x80) != 0) {
            return 0;
        }
        const uint64_t value = value_;
        value_ = 0;
        shift_ = 0;
        if (field_ == Field::Count) {
            count_ = value;
        } else if (field_ == Field::Unpadded) {
            sumUnpadded_ += value;
            field_ = Field::Uncompressed;
            return 0;
        } else {
            sumUncompressed_ += value;
            ++records_;
        }
        // The records can be no more than the bytes that hold them.
        if (count_ > packed()) {
            return EIO;
        }
        field_ = records_ < count_ ? Field::Unpadded : (indexSize_ % 4 == 0 ? Field::Crc : Field::Pad);
        return 0;
    }

    void dropFilters() {
        for (lzma_filter *filter = filters_; filter->id != LZMA_VLI_UNKNOWN; ++filter) {
            free(filter->options); // allocated by liblzma with malloc
            filter->options = nullptr;
        }
        filters_[0].id = LZMA_VLI_UNKNOWN;
    }

    Phase phase_ = Phase::StreamHeader;
    lzma_stream_flags flags_{};
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1];
    unsigned char bytes_[1024] = {}; // a block header is at most 1024 bytes
    uint32_t need_ = LZMA_STREAM_HEADER_SIZE;
    uint32_t have_ = 0;
    bool whole_ = true; // this stream was read from its header
    uint64_t blocks_ = 0, unpadded_ = 0, uncompressed_ = 0;
    Field field_ = Field::Count;
    uint32_t indexCrc_ = 0;
    uint64_t indexSize_ = 0;
    uint64_t value_ = 0;
    unsigned shift_ = 0;
    uint64_t count_ = 0, records_ = 0, sumUnpadded_ = 0, sumUncompressed_ = 0;
    unsigned char crcBytes_[4] = {};
};
#endif

} // namespace

#if defined(ZEL_ZIPFS_BZIP2)
constexpr bool kHaveBzip2 = true;
#else
constexpr bool kHaveBzip2 = false;
#endif
#if defined(ZEL_ZIPFS_LZMA)
constexpr bool kHaveLzma = true;
#else
constexpr bool kHaveLzma = false;
#endif
#if defined(ZEL_ZIPFS_ZSTD)
constexpr bool kHaveZstd = true;
#else
constexpr bool kHaveZstd = false;
#endif

bool haveMethod(uint16_t method) {
    return method == kStored || method == kDeflated || (method == kBzip2 && kHaveBzip2) ||
           ((method == kLzma || method == kXz) && kHaveLzma) || (method == kZstd && kHaveZstd);
}

bool methodRestarts(uint16_t method) {
    return (method == kZstd || method == kBzip2 || method == kXz) && haveMethod(method);
}

std::unique_ptr<Inflater> makeMethodDecoder(uint16_t method, uint64_t packed, uint64_t size) {
    switch (method) {
#if defined(ZEL_ZIPFS_BZIP2)
    case kBzip2:
        return std::unique_ptr<Inflater>(new Bzip2Decoder(packed, size));
#endif
#if defined(ZEL_ZIPFS_LZMA)
    case kLzma:
        return std::unique_ptr<Inflater>(new LzmaDecoder(packed, size));
    case kXz:
        return std::unique_ptr<Inflater>(new XzDecoder(packed, size));
#endif
#if defined(ZEL_ZIPFS_ZSTD)
    case kZstd:
        return std::unique_ptr<Inflater>(new ZstdDecoder(packed, size));
#endif
    default:
        (void)packed;
        (void)size;
        return nullptr;
    }
}

} // namespace zipfs
