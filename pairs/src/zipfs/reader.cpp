// One entry's bytes at any offset. A deflated entry is inflated forward;
// at the first block boundary at least kSpacing bytes past the last
// checkpoint the stream's state (input position, its odd bits, the 32 KiB
// window) is kept, and a read behind the stream or far ahead of it resumes
// from the nearest checkpoint before it.
#include "parts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zipfs {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Stored: reads at least this long go straight into the caller's buffer.
constexpr size_t kDirect = 32 * 1024;
// Deflated: inflate copies every call's output into its window, so reading
// on in order is inflated in calls this long and copied out (a call of
// 64 KiB costs about 4 per cent more in all than one of 256 KiB); the first
// read after a jump inflates no more than it needs, or kFirst.
constexpr size_t kInflated = 256 * 1024;
constexpr size_t kFirst = 16 * 1024;
constexpr uInt kWindow = 32768;

} // namespace

Reader::Reader(Source &source, const Entry &entry, uint64_t data)
    : source_(source), entry_(entry), data_(data),
      bufferCapacity_(entry.method == kDeflated ? kInflated : kChunk), buffer_(new unsigned char[bufferCapacity_]),
      budget_(static_cast<size_t>(std::min<uint64_t>({entry.size / 8, entry.packed, SIZE_MAX}))) {
    if (entry_.method == kDeflated) {
        in_.reset(new unsigned char[kInflated]);
    }
}

Reader::~Reader() {
    if (streamLive_) {
        inflateEnd(&stream_);
    }
}

size_t Reader::indexBytes() const {
    return windowBytes_ + checkpoints_.capacity() * sizeof(Checkpoint);
}

void Reader::fault(uint64_t at) {
    badFrom_ = std::min(badFrom_, at);
    streamReady_ = false;
}

void Reader::account(uint64_t at, const unsigned char *bytes, size_t length) {
    produced_ += length;
    if (at > checked_ || at + length <= checked_) {
        return;
    }
    const size_t skip = static_cast<size_t>(checked_ - at);
    crc_ = crc32_z(crc_, bytes + skip, length - skip);
    checked_ = at + length;
}

bool Reader::fillStored(uint64_t at, unsigned char *to, size_t length) {
    if (!source_.readAt(data_ + at, to, length)) {
        fault(at);
        return false;
    }
    account(at, to, length);
    if (verdict_ == Verdict::Open && checked_ == entry_.size) {
        settle();
    }
    return true;
}

int Reader::restart(const Checkpoint *from) {
    if (!streamLive_) {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
            return ENOMEM;
        }
        streamLive_ = true;
    } else if (inflateReset(&stream_) != Z_OK) {
        return EIO;
    }
    stream_.avail_in = 0;
    streamEnded_ = false;
    out_ = from != nullptr ? from->out : 0;
    fed_ = from != nullptr ? from->in : 0;
    startedAt_ = fed_;
    if (from != nullptr) {
        if (from->bits != 0) {
            unsigned char last;
            if (!source_.readAt(data_ + from->in - 1, &last, 1) ||
                inflatePrime(&stream_, from->bits, last >> (8 - from->bits)) != Z_OK) {
                return EIO;
            }
        }
        if (inflateSetDictionary(&stream_, from->window.get(), from->windowSize) != Z_OK) {
            return EIO;
        }
    }
    streamReady_ = true;
    return 0;
}

// Where the stream will be far enough past the last checkpoint for
// another; never, once the index has no room for one.
uint64_t Reader::nextCheckpointAt() const {
    const size_t grown = checkpoints_.size() == checkpoints_.capacity()
                             ? (checkpoints_.capacity() == 0 ? 8 : checkpoints_.capacity()) * sizeof(Checkpoint)
                             : 0;
    if (indexBytes() + grown + kWindow > budget_) {
        return UINT64_MAX;
    }
    return (checkpoints_.empty() ? 0 : checkpoints_.back().out) + kSpacing;
}

void Reader::keepCheckpoint() {
    if (out_ < nextCheckpointAt() || out_ >= entry_.size) {
        return;
    }
    try {
        Checkpoint point{out_, fed_ - stream_.avail_in, stream_.data_type & 7, 0, nullptr};
        point.window.reset(new unsigned char[kWindow]);
        if (inflateGetDictionary(&stream_, point.window.get(), &point.windowSize) != Z_OK) {
            return;
        }
        if (checkpoints_.size() == checkpoints_.capacity()) {
            checkpoints_.reserve(checkpoints_.empty() ? 8 : checkpoints_.capacity() * 2);
        }
        windowBytes_ += kWindow;
        checkpoints_.push_back(std::move(point));
    } catch (const std::bad_alloc &) {
        // A checkpoint only saves time; reading goes on without it.
    }
}

// Inflates the next length bytes (no more than the entry has left) into to;
// fewer when the stream fails or ends early, which marks the fault.
size_t Reader::inflateInto(unsigned char *to, size_t length) {
    stream_.next_out = to;
    size_t left = length;
    while (left > 0) {
        // Once the entry's input is all in, inflate still runs on the bits
        // it holds, until it can make no progress.
        if (stream_.avail_in == 0 && fed_ < entry_.packed) {
            // A stream just started, after a jump, reads a little input
            // first; one that runs on, long reads.
            const size_t chunk = fed_ - startedAt_ >= kInflated ? kInflated : kChunk;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk, entry_.packed - fed_));
            if (!source_.readAt(data_ + fed_, in_.get(), take)) {
                break;
            }
            stream_.next_in = in_.get();
            stream_.avail_in = static_cast<uInt>(take);
            fed_ += take;
        }
        // Stopping at every block boundary costs time: the call stops where
        // a checkpoint falls due, and only from there on at boundaries.
        uInt room = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        const uint64_t due = nextCheckpointAt();
        int flush = Z_NO_FLUSH;
        if (out_ >= due) {
            flush = Z_BLOCK;
        } else if (due - out_ < room) {
            room = static_cast<uInt>(due - out_);
        }
        stream_.avail_out = room;
        const int rc = inflate(&stream_, flush);
        const size_t made = room - stream_.avail_out;
        account(out_, stream_.next_out - made, made);
        out_ += made;
        left -= made;
        if (rc == Z_STREAM_END) {
            streamEnded_ = true;
            break;
        }
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && made != 0)) {
            break; // damaged, or wants more than the entry stores
        }
        if (flush == Z_BLOCK && (stream_.data_type & 128) != 0 && (stream_.data_type & 64) == 0) {
            keepCheckpoint();
        }
    }
    if (left > 0) {
        fault(out_);
    }
    if (verdict_ == Verdict::Open && checked_ == entry_.size) {
        settle();
    }
    return length - left;
}

// Once every byte has gone into the CRC: whether the entry is what the
// directory says, its CRC and, deflated, a stream that ends right there.
void Reader::settle() {
    verdict_ = Verdict::Bad;
    if (crc_ != entry_.crc) {
        return;
    }
    if (entry_.method == kDeflated && !streamEnded_) {
        unsigned char spare;
        if (inflateInto(&spare, 1) != 0 || !streamEnded_) {
            return;
        }
    }
    verdict_ = Verdict::Good;
}

bool Reader::endChecksOut() {
    // Bytes of a stored entry never read in order (it was read from its
    // middle) are read now, once. A deflated entry's always were: every
    // stream starts at a checkpoint, none beyond what was checked.
    bufferLength_ = 0;
    while (verdict_ == Verdict::Open && entry_.method == kStored &&
           fillStored(checked_, buffer_.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, entry_.size - checked_)))) {
    }
    return verdict_ == Verdict::Good;
}

size_t Reader::read(uint64_t at, void *buffer, size_t length, int &cause) {
    if (at >= entry_.size) {
        return 0;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, entry_.size - at));
    unsigned char *to = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    try {
        while (done < length) {
            const uint64_t pos = at + done;
            if (pos >= badFrom_) {
                break;
            }
            if (bufferLength_ != 0 && pos >= bufferAt_ && pos < bufferAt_ + bufferLength_) {
                const size_t take = std::min(length - done, static_cast<size_t>(bufferAt_ + bufferLength_ - pos));
                std::memcpy(to + done, buffer_.get() + (pos - bufferAt_), take);
                done += take;
                continue;
            }
            const size_t want = length - done;
            if (entry_.method == kStored) {
                if (want >= kDirect) {
                    if (!fillStored(pos, to + done, want)) {
                        break;
                    }
                    done += want;
                } else {
                    const size_t take = static_cast<size_t>(std::min<uint64_t>(kChunk, entry_.size - pos));
                    bufferLength_ = 0;
                    if (!fillStored(pos, buffer_.get(), take)) {
                        break;
                    }
                    bufferAt_ = pos;
                    bufferLength_ = take;
                }
                continue;
            }
            // The stream goes on from where it is unless a checkpoint lies
            // between it and the target, or it is past the target.
            auto next = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), pos,
                                         [](uint64_t value, const Checkpoint &point) { return value < point.out; });
            const Checkpoint *from = next == checkpoints_.begin() ? nullptr : &*(next - 1);
            const uint64_t fromOut = from != nullptr ? from->out : 0;
            if (!streamReady_ || out_ > pos || fromOut > out_) {
                if (const int failed = restart(from)) {
                    cause = failed;
                    return done;
                }
            }
            if (out_ == pos && want >= bufferCapacity_) {
                done += inflateInto(to + done, want);
            } else {
                // Up to the target first, then as much as reading on needs.
                const uint64_t ahead = out_ < pos ? pos - out_
                                                  : (at == lastEnd_ ? bufferCapacity_ : std::max(want, kFirst));
                const size_t take = static_cast<size_t>(std::min<uint64_t>({bufferCapacity_, ahead, entry_.size - out_}));
                bufferAt_ = out_;
                bufferLength_ = inflateInto(buffer_.get(), take);
            }
        }
    } catch (const std::bad_alloc &) {
        cause = ENOMEM;
        return done;
    }
    lastEnd_ = at + done;
    if (done < length) {
        cause = EIO;
        return done;
    }
    if (at + done == entry_.size && !endChecksOut()) {
        cause = EIO;
        return 0;
    }
    return done;
}

} // namespace zipfs
