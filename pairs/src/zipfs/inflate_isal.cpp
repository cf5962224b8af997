// ISA-L's inflater, where the build found ISA-L. Its decoder stops only
// where its input or its room ends, never at a block's end as zlib's can,
// so a checkpoint keeps its state as it stands: the fields and the
// decoding tables (the part of struct inflate_state before its output
// buffer), and the history and undelivered bytes at the buffer's start.
#if defined(ZEL_ZIPFS_ISAL)

#include "inflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace zipfs {
namespace {

constexpr size_t kFields = offsetof(inflate_state, tmp_out_buffer);
// The history, and the few bytes of a match that did not fit the room.
constexpr size_t kOutMost = ISAL_DEF_HIST_SIZE + ISAL_LOOK_AHEAD;
constexpr size_t kKeptMost = kFields + kOutMost;

class IsalInflater final : public Inflater {
public:
    IsalInflater() : state_(new inflate_state()) { isal_inflate_init(state_.get()); }

    size_t checkpointBytes() const override { return kKeptMost; }

    int start(const Checkpoint *point) override {
        isal_inflate_reset(state_.get());
        state_->crc_flag = IGZIP_DEFLATE;
        state_->hist_bits = 0;
        if (point != nullptr) {
            if (point->length < kFields || point->length > kKeptMost) {
                return EIO;
            }
            std::memcpy(state_.get(), point->kept.get(), point->length);
        }
        state_->next_in = nullptr;
        state_->avail_in = 0;
        return 0;
    }

    void give(const unsigned char *in, size_t length) override {
        state_->next_in = const_cast<uint8_t *>(in);
        state_->avail_in = static_cast<uint32_t>(length);
    }

    size_t unused() const override { return state_->avail_in; }

    Status run(unsigned char *to, size_t room, bool, size_t &made) override {
        const uint32_t space = static_cast<uint32_t>(room < (1u << 30) ? room : (1u << 30));
        const uint32_t before = state_->avail_in;
        state_->next_out = to;
        state_->avail_out = space;
        const int rc = isal_inflate(state_.get());
        made = space - state_->avail_out;
        if (rc != ISAL_DECOMP_OK) {
            return Status::Bad;
        }
        if (state_->block_state == ISAL_BLOCK_FINISH) {
            return Status::End;
        }
        // No byte out and none taken: it waits for input the entry lacks.
        return made != 0 || state_->avail_in != before || space == 0 ? Status::Ok : Status::Bad;
    }

    bool keepable() const override {
        const inflate_state &s = *state_;
        return s.block_state != ISAL_BLOCK_INPUT_DONE && s.block_state != ISAL_BLOCK_FINISH && s.tmp_out_valid >= 0 &&
               static_cast<size_t>(s.tmp_out_valid) <= kOutMost;
    }

    int bitsHeld() const override { return 0; } // in the state's read_in

    bool keep(Checkpoint &point) override {
        const size_t length = kFields + static_cast<size_t>(state_->tmp_out_valid);
        point.bits = 0;
        point.kept.reset(new unsigned char[length]);
        std::memcpy(point.kept.get(), state_.get(), length);
        point.length = static_cast<uint32_t>(length);
        return true;
    }

private:
    std::unique_ptr<inflate_state> state_;
};

} // namespace

std::unique_ptr<Inflater> makeIsalInflater() { return std::unique_ptr<Inflater>(new IsalInflater()); }

size_t isalCheckpointBytes() { return kKeptMost; }

uint32_t isalCrc32(uint32_t crc, const unsigned char *bytes, size_t length) {
    return crc32_gzip_refl(crc, bytes, length);
}

} // namespace zipfs

#endif
