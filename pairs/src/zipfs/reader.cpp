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

constexpr size_t kChunk = size_t{64} * 1024;
// Stored: reads at least this long go straight into the caller's buffer.
constexpr size_t kDirect = size_t{32} * 1024;
// Deflated: inflate copies every call's output into its window, so reading
// on in order is inflated in calls this long and copied out (a call of
// 64 KiB costs about 4 per cent more in all than one of 256 KiB); the first
// read after a jump inflates no more than it needs, or kFirst.
constexpr size_t kInflated = size_t{256} * 1024;
constexpr size_t kFirst = size_t{16} * 1024;
constexpr uInt kWindow = 32768;

} // namespace

Index::Index(const Entry &entry) : capacity_(0), spacing_(Reader::kSpacing) {
    constexpr uint64_t cost = kWindow + sizeof(Checkpoint);
    const uint64_t budget = std::min<uint64_t>(entry.size / 8, entry.packed);
    capacity_ = static_cast<size_t>(std::min<uint64_t>(budget / cost, SIZE_MAX / cost));
    // Spread what the budget holds over the whole entry: the last checkpoint
    // lies within a spacing of its end.
    if (capacity_ != 0) {
        spacing_ = std::max<uint64_t>(uint64_t{Reader::kSpacing}, entry.size / (capacity_ + 1) + 1);
    }
}

size_t Index::bytesLocked() const {
    return windowBytes_ + points_.capacity() * sizeof(Checkpoint);
}

size_t Index::bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bytesLocked();
}

size_t Index::checkpoints() const {
    std::lock_guard<std::mutex> hold(lock_);
    return points_.size();
}

// Where a stream will be far enough past the last checkpoint for another;
// never, once the index holds all it has room for.
uint64_t Index::nextLocked() const {
    if (points_.size() >= capacity_) {
        return UINT64_MAX;
    }
    return (points_.empty() ? 0 : points_.back().out) + spacing_;
}

Reader::Reader(Source &source, const Entry &entry, uint64_t data, std::shared_ptr<Index> index)
    : source_(source), entry_(entry), data_(data),
      index_(index != nullptr ? std::move(index) : std::make_shared<Index>(entry)),
      bufferCapacity_(entry.method == kDeflated ? kInflated : kChunk), buffer_(new unsigned char[bufferCapacity_]) {
    if (entry_.method == kDeflated) {
        in_.reset(new unsigned char[kInflated]);
    }
}

Reader::~Reader() {
    if (streamLive_) {
        inflateEnd(&stream_);
    }
}

void Reader::fault(uint64_t at) {
    badFrom_ = std::min(badFrom_, at);
    streamReady_ = false;
}

// Bytes produced at offset at: those past what was checked go into the
// entry's CRC; once that has all of them, the entry's verdict is given.
void Reader::account(uint64_t at, const unsigned char *bytes, size_t length) {
    produced_ += length;
    std::lock_guard<std::mutex> hold(index_->lock_);
    if (at > index_->checked_ || at + length <= index_->checked_) {
        return;
    }
    const size_t skip = static_cast<size_t>(index_->checked_ - at);
    index_->crc_ = crc32_z(index_->crc_, bytes + skip, length - skip);
    index_->checked_ = at + length;
    if (index_->checked_ == entry_.size && index_->verdict_ == Index::Verdict::Open) {
        const bool good = index_->crc_ == entry_.crc && (entry_.method == kStored || streamEndsHere());
        index_->verdict_ = good ? Index::Verdict::Good : Index::Verdict::Bad;
    }
}

// Whether the stream, all its bytes out, ends right there: one more call
// must end it and produce nothing. Leaves the stream to be started again.
bool Reader::streamEndsHere() {
    if (streamEnded_) {
        return true;
    }
    Bytef *const next = stream_.next_out;
    const uInt room = stream_.avail_out;
    unsigned char spare = 0;
    bool ends = false;
    while (feed()) {
        stream_.next_out = &spare;
        stream_.avail_out = 1;
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        if (stream_.avail_out == 0) {
            break; // more than the entry's size
        }
        if (rc == Z_STREAM_END) {
            ends = true;
            break;
        }
        if (rc != Z_OK) {
            break;
        }
    }
    stream_.next_out = next;
    stream_.avail_out = room;
    streamReady_ = false;
    return ends;
}

bool Reader::fillStored(uint64_t at, unsigned char *to, size_t length) {
    if (!source_.readAt(data_ + at, to, length)) {
        fault(at);
        return false;
    }
    account(at, to, length);
    return true;
}

// Puts the stream at the nearest checkpoint at or before pos, or the
// entry's start, unless it is already between that and pos: 0 or a cause.
int Reader::restartBefore(uint64_t pos) {
    std::lock_guard<std::mutex> hold(index_->lock_);
    const auto &points = index_->points_;
    auto next = std::upper_bound(points.begin(), points.end(), pos,
                                 [](uint64_t value, const Index::Checkpoint &point) { return value < point.out; });
    const Index::Checkpoint *from = next == points.begin() ? nullptr : &*(next - 1);
    const uint64_t fromOut = from != nullptr ? from->out : 0;
    if (streamReady_ && out_ <= pos && fromOut <= out_) {
        return 0;
    }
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
    out_ = fromOut;
    fed_ = from != nullptr ? from->in : 0;
    startedAt_ = fed_;
    if (from != nullptr) {
        if ((from->bits != 0 && inflatePrime(&stream_, from->bits, from->last >> (8 - from->bits)) != Z_OK) ||
            inflateSetDictionary(&stream_, from->window.get(), from->windowSize) != Z_OK) {
            return EIO;
        }
    }
    streamReady_ = true;
    return 0;
}

// At a block boundary: a checkpoint, if one is due and the index has room.
void Reader::keepCheckpoint() {
    std::lock_guard<std::mutex> hold(index_->lock_);
    if (out_ < index_->nextLocked() || out_ >= entry_.size) {
        return;
    }
    try {
        const uint64_t in = fed_ - stream_.avail_in;
        const int bits = stream_.data_type & 7;
        unsigned char last = 0;
        if (bits != 0 && !source_.readAt(data_ + in - 1, &last, 1)) {
            return;
        }
        Index::Checkpoint point{out_, in, bits, last, 0, nullptr};
        point.window.reset(new unsigned char[kWindow]);
        if (inflateGetDictionary(&stream_, point.window.get(), &point.windowSize) != Z_OK) {
            return;
        }
        auto &points = index_->points_;
        if (points.capacity() == 0) {
            points.reserve(index_->capacity_); // no more, ever
        }
        index_->windowBytes_ += kWindow;
        points.push_back(std::move(point));
    } catch (const std::bad_alloc &) {
        // A checkpoint only saves time; reading goes on without it.
    }
}

// Hands the stream more of the entry's input when it has used up what it
// had: false when the archive cannot be read. Once the input is all in,
// inflate still runs on the bits it holds, until it can make no progress.
bool Reader::feed() {
    if (stream_.avail_in != 0 || fed_ == entry_.packed) {
        return true;
    }
    // A stream just started, after a jump, reads a little input first; one
    // that runs on, long reads.
    const size_t chunk = fed_ - startedAt_ >= kInflated ? kInflated : kChunk;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk, entry_.packed - fed_));
    if (!source_.readAt(data_ + fed_, in_.get(), take)) {
        return false;
    }
    stream_.next_in = in_.get();
    stream_.avail_in = static_cast<uInt>(take);
    fed_ += take;
    return true;
}

// Inflates the next length bytes (no more than the entry has left) into to;
// fewer when the stream fails or ends early, which marks the fault.
size_t Reader::inflateInto(unsigned char *to, size_t length) {
    stream_.next_out = to;
    size_t left = length;
    while (left > 0 && feed()) {
        // Stopping at every block boundary costs time: the call stops where
        // a checkpoint falls due, and only from there on at boundaries.
        uInt room = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        uint64_t due = 0;
        {
            std::lock_guard<std::mutex> hold(index_->lock_);
            due = index_->nextLocked();
        }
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
    return length - left;
}

// Whether the entry checked out. Bytes of a stored entry never read in
// order (it was read from its middle) are read now, once. A deflated
// entry's always were: every stream starts at a checkpoint, and none lies
// beyond what was checked.
bool Reader::endChecksOut() {
    bufferLength_ = 0;
    for (;;) {
        uint64_t checked = 0;
        {
            std::lock_guard<std::mutex> hold(index_->lock_);
            if (index_->verdict_ != Index::Verdict::Open) {
                return index_->verdict_ == Index::Verdict::Good;
            }
            checked = index_->checked_;
        }
        if (entry_.method != kStored ||
            !fillStored(checked, buffer_.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, entry_.size - checked)))) {
            return false;
        }
    }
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
            if (const int failed = restartBefore(pos)) {
                cause = failed;
                return done;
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
