// One entry's bytes at any offset. A compressed entry is decoded forward;
// at the first place at least a spacing past the last checkpoint where its
// decoder can keep one (zlib: the next block boundary; ISA-L: right there;
// zstd, xz, bzip2: the next frame, block or stream) the stream's state is
// kept, and a read behind the stream or far ahead of it resumes from the
// nearest checkpoint before it.
#include "parts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zipfs {
namespace {

constexpr size_t kChunk = size_t{64} * 1024;
// Stored: reads at least this long, or after a jump, go straight into the
// caller's buffer.
constexpr size_t kDirect = size_t{32} * 1024;
// Deflated: inflate copies every call's output into its window, so reading
// on in order is inflated in calls this long and copied out (a call of
// 64 KiB costs about 4 per cent more in all than one of 256 KiB); the first
// read after a jump inflates no more than it needs, or kFirst.
constexpr size_t kInflated = size_t{256} * 1024;
constexpr size_t kFirst = size_t{16} * 1024;

} // namespace

// Checkpoints are spaced by output and input together: a stream that
// stores far more than it stands for (empty blocks, frames or streams by
// the million) costs its reader input, and gets checkpoints for it, within
// an eighth of what it stores.
Index::Index(const Entry &entry, Inflate kind)
    : size_(entry.size), packed_(entry.packed),
      budget_(std::min<uint64_t>(std::max(entry.size, entry.packed) / 8, entry.packed)), method_(entry.method),
      kind_(kind), capacity_(0), spacing_(Reader::kSpacing) {
    planLocked(kind);
}

void Index::planLocked(Inflate kind) {
    kind_ = kind;
    // The other methods' checkpoints keep nothing but where they are, and
    // a method without places to start again from has none.
    const uint64_t cost = (method_ == kDeflated ? checkpointBytesOf(kind) : 0) + sizeof(Checkpoint);
    capacity_ = method_ == kDeflated || methodRestarts(method_)
                    ? static_cast<size_t>(std::min<uint64_t>(budget_ / cost, SIZE_MAX / cost))
                    : 0;
    // Spread what the budget holds over the whole entry: the last checkpoint
    // lies within a spacing of its end.
    spacing_ = Reader::kSpacing;
    if (capacity_ != 0) {
        spacing_ = std::max<uint64_t>(uint64_t{Reader::kSpacing}, (size_ + packed_) / (capacity_ + 1) + 1);
    }
}

Inflate Index::inflater() const {
    std::lock_guard<std::mutex> hold(lock_);
    return kind_;
}

uint64_t Index::spacing() const {
    std::lock_guard<std::mutex> hold(lock_);
    return spacing_;
}

size_t Index::capacity() const {
    std::lock_guard<std::mutex> hold(lock_);
    return capacity_;
}

size_t Index::bytesLocked() const {
    return keptBytes_ + points_.capacity() * sizeof(Checkpoint);
}

size_t Index::bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bytesLocked();
}

size_t Index::checkpoints() const {
    std::lock_guard<std::mutex> hold(lock_);
    return points_.size();
}

// Where a stream will be far enough past the last checkpoint for another,
// in output and input together; never, once the index holds all it has
// room for.
uint64_t Index::nextLocked() const {
    if (points_.size() >= capacity_) {
        return UINT64_MAX;
    }
    return (points_.empty() ? 0 : points_.back().out + points_.back().in) + spacing_;
}

Reader::Reader(Source &source, const Entry &entry, uint64_t data, std::shared_ptr<Index> index, Inflate kind)
    : source_(source), entry_(entry), data_(data),
      index_(index != nullptr ? std::move(index) : std::make_shared<Index>(entry, kind)),
      // No more than the entry needs: a small entry's reader stays small,
      // and never costs an mmap and munmap of large buffers per open.
      bufferCapacity_(static_cast<size_t>(std::max<uint64_t>(
          1, std::min<uint64_t>(entry.method != kStored ? kInflated : kChunk, entry.size)))),
      buffer_(new unsigned char[bufferCapacity_]) {
    running_ = index_->inflater();
    if (entry_.method != kStored) {
        in_.reset(new unsigned char[static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kInflated, entry.packed)))]);
    }
}

Reader::~Reader() = default;

void Reader::fault(uint64_t at, int cause) {
    if (at < badFrom_) {
        badCause_ = cause;
    }
    badFrom_ = std::min(badFrom_, at);
    streamReady_ = false;
}

// Bytes produced at offset at: those past what was checked go into the
// entry's CRC; once that has all of them, the entry's verdict is given.
void Reader::account(uint64_t at, const unsigned char *bytes, size_t length) {
    produced_ += length;
    if (index_->allChecked_.load(std::memory_order_acquire)) {
        return; // every later read of a checked entry: no lock to take
    }
    std::lock_guard<std::mutex> hold(index_->lock_);
    if (at > index_->checked_ || at + length <= index_->checked_) {
        return;
    }
    const size_t skip = static_cast<size_t>(index_->checked_ - at);
    index_->crc_ = crc32Of(index_->crc_, bytes + skip, length - skip);
    index_->checked_ = at + length;
    if (index_->checked_ == entry_.size) {
        index_->allChecked_.store(true, std::memory_order_release);
    }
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
    unsigned char spare = 0;
    bool ends = false;
    while (feed()) {
        size_t made = 0;
        const Inflater::Status status = inflater_->run(&spare, 1, false, made);
        if (made != 0) {
            break; // more than the entry's size
        }
        if (status != Inflater::Status::Ok) {
            ends = status == Inflater::Status::End;
            break;
        }
    }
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
                                 [](uint64_t value, const Checkpoint &point) { return value < point.out; });
    const Checkpoint *from = next == points.begin() ? nullptr : &*(next - 1);
    const uint64_t fromOut = from != nullptr ? from->out : 0;
    // The inflater's state only while a stream runs: a stub that has not
    // read, or has read its entry to the end, holds little more than it.
    if (inflater_ == nullptr || running_ != index_->kind_) {
        inflater_ = entry_.method == kDeflated ? makeInflater(index_->kind_)
                                               : makeMethodDecoder(entry_.method, entry_.packed, entry_.size);
        running_ = index_->kind_;
        streamReady_ = false;
        if (inflater_ == nullptr) {
            return ENOTSUP;
        }
    }
    // (Checkpoints may share an output offset where input made none: the
    // stream goes on only from past the last of them.)
    if (streamReady_ && out_ <= pos &&
        (fromOut < out_ || (fromOut == out_ && (from == nullptr || from->in <= taken())))) {
        return 0;
    }
    streamReady_ = false;
    if (const int failed = inflater_->start(from)) {
        return failed;
    }
    streamEnded_ = false;
    out_ = fromOut;
    fed_ = from != nullptr ? from->in : 0;
    startedAt_ = fed_;
    streamReady_ = true;
    return 0;
}

// The input the stream has used, from the entry's first stored byte.
uint64_t Reader::taken() const {
    return fed_ - inflater_->unused();
}

// Where the inflater can keep one: a checkpoint, if one is due and the
// index has room.
void Reader::keepCheckpoint() {
    std::lock_guard<std::mutex> hold(index_->lock_);
    const uint64_t in = taken();
    if (out_ + in < index_->nextLocked() || out_ >= entry_.size || running_ != index_->kind_ ||
        !inflater_->keepable()) {
        return;
    }
    try {
        Checkpoint point;
        point.out = out_;
        point.in = in;
        if (inflater_->bitsHeld() != 0 && !source_.readAt(data_ + point.in - 1, &point.last, 1)) {
            return;
        }
        if (!inflater_->keep(point)) {
            return;
        }
        auto &points = index_->points_;
        if (points.capacity() == 0) {
            // No more, ever: each lies a spacing of output and input past
            // the last, so no more than that many fit in the entry.
            points.reserve(static_cast<size_t>(std::min<uint64_t>(
                index_->capacity_, (index_->size_ + index_->packed_) / index_->spacing_ + 1)));
        }
        if (points.size() == points.capacity()) {
            return;
        }
        index_->keptBytes_ += point.length;
        points.push_back(std::move(point));
    } catch (const std::bad_alloc &) {
        // A checkpoint only saves time; reading goes on without it.
    }
}

// Hands the stream more of the entry's input when it has used up what it
// had: false when the archive cannot be read. Once the input is all in,
// inflate still runs on the bits it holds, until it can make no progress.
bool Reader::feed() {
    if (inflater_->unused() != 0 || fed_ == entry_.packed) {
        return true;
    }
    // A stream just started, after a jump, reads a little input first; one
    // that runs on, long reads.
    const size_t chunk = fed_ - startedAt_ >= kInflated ? kInflated : kChunk;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk, entry_.packed - fed_));
    if (!source_.readAt(data_ + fed_, in_.get(), take)) {
        return false;
    }
    inflater_->give(in_.get(), take);
    fed_ += take;
    return true;
}

// Inflates the next length bytes (no more than the entry has left) into to;
// fewer when the stream fails or ends early, which marks the fault.
size_t Reader::inflateInto(unsigned char *to, size_t length) {
    size_t left = length;
    while (left > 0 && feed()) {
        // A call stops where a checkpoint falls due; past it, zlib's goes
        // on to the next block boundary.
        size_t room = left;
        uint64_t due = 0;
        {
            std::lock_guard<std::mutex> hold(index_->lock_);
            due = index_->nextLocked();
        }
        const uint64_t progress = out_ + taken();
        const bool boundary = progress >= due;
        if (!boundary && due - progress < room) {
            room = static_cast<size_t>(due - progress);
        }
        size_t made = 0;
        const Inflater::Status status = inflater_->run(to, room, boundary, made);
        if (status == Inflater::Status::Bad && running_ == Inflate::Isal && entry_.method == kDeflated) {
            // Its bytes from this call may not be the stream's: the read
            // goes on by zlib from here.
            std::lock_guard<std::mutex> hold(index_->lock_);
            if (index_->kind_ == Inflate::Isal) {
                std::vector<Checkpoint>().swap(index_->points_);
                index_->keptBytes_ = 0;
                index_->planLocked(Inflate::Zlib);
            }
            streamReady_ = false;
            return length - left;
        }
        account(out_, to, made);
        to += made;
        out_ += made;
        left -= made;
        if (status == Inflater::Status::End) {
            streamEnded_ = true;
            break;
        }
        if (status == Inflater::Status::Bad) {
            // damaged, wants more than the entry stores, or more memory
            // than the pair allows
            fault(out_, inflater_->cause());
            break;
        }
        if (out_ + taken() >= due) {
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
                // Straight to the caller when the read is long, or when it
                // follows a jump (a random read reads what it serves); in
                // order, short reads are served from a chunk read ahead.
                if (want >= kDirect || at != lastEnd_) {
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
        cause = badCause_;
        return done;
    }
    if (at + done == entry_.size && !endChecksOut()) {
        cause = EIO;
        return 0;
    }
    if (out_ == entry_.size && inflater_ != nullptr) {
        inflater_.reset(); // the stream is through: a read back starts one again
        streamReady_ = false;
    }
    return done;
}

} // namespace zipfs
