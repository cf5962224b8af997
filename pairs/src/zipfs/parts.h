// The zip pair's parts, each usable alone (the tests and the fuzz target
// drive them directly): reading an archive's directory, and reading one
// entry's bytes at any offset through inflate checkpoints. Neither trusts a
// field of the archive: every offset and size is checked against the
// archive's length before anything is read or allocated by it.
#ifndef ZELIOSTUB_ZIPFS_PARTS_H
#define ZELIOSTUB_ZIPFS_PARTS_H

#include "inflate.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zipfs {

// Where an archive's bytes come from.
class Source {
public:
    virtual ~Source() = default;
    // Exactly length bytes at offset, or false; never asked for bytes
    // beyond length().
    virtual bool readAt(uint64_t offset, void *buffer, size_t length) = 0;
    virtual uint64_t length() const = 0;
};

// A source over bytes in memory (the fuzz target's, the tests').
class MemorySource final : public Source {
public:
    MemorySource(const void *bytes, size_t size) : bytes_(static_cast<const unsigned char *>(bytes)), size_(size) {}
    bool readAt(uint64_t offset, void *buffer, size_t length) override;
    uint64_t length() const override { return size_; }

private:
    const unsigned char *bytes_;
    size_t size_;
};

constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

struct Entry {
    uint64_t header; // the local header's offset in the source
    uint64_t packed; // bytes stored
    uint64_t size;   // bytes they stand for
    uint32_t crc;
    uint16_t method;
    uint16_t flags;
    // Where the next entry's local header (or the directory) starts: this
    // entry's header, name and data end before it.
    uint64_t limit = UINT64_MAX;
    // The name as the directory stores it, in Directory::rawNames: the
    // local header's must match it byte for byte.
    uint32_t nameAt = 0;
    uint16_t nameLength = 0;
    // Nonzero: why the entry never opens, though the directory stands (its
    // sizes cannot hold, or it is a symbolic link).
    int refused = 0;
};

constexpr int64_t kFolder = -1;

// The names' hash: SipHash-1-3 under a key of the process's, drawn at random
// and varied for each table, so names an archive supplies cannot be chosen
// to share one bucket (a fixed hash, as std::hash, can be run backwards).
class KeyedHash;
class NameHash {
public:
    NameHash();
    size_t operator()(const std::string &name) const noexcept;

private:
    friend class KeyedHash;
    uint64_t k0_, k1_;
};

struct Directory {
    std::vector<Entry> entries;
    // Every name, UTF-8 without a trailing '/': an index into entries, or
    // kFolder for a folder (stored as one, or implied by a name under it).
    std::unordered_map<std::string, int64_t, NameHash> names;
    // Where the central directory starts: no entry's bytes lie beyond.
    uint64_t dataEnd = 0;
    // Every entry's name as stored, for the check against its local header.
    std::string rawNames;
};

// What a directory's names may cost, in bytes, with the listing index
// built on them: each name (and each folder a name implies) its length and
// kNameCost more (its key, its node and bucket in the table, its pointer in
// the listing index and a folder's range there), each entry its name's
// length again and kEntryCost more (its record, the name as stored), all
// within kNameBudgetFactor times the directory's size and kNameBudgetFloor
// more. Past it the archive is refused (EBADMSG): names under deep folders
// imply a folder per level, and a hostile name of many levels would
// otherwise cost the square of its length.
constexpr uint64_t kNameCost = 192;
constexpr uint64_t kEntryCost = 64;
constexpr uint64_t kNameBudgetFactor = 16;
constexpr uint64_t kNameBudgetFloor = uint64_t{1} << 20;

// Reads the central directory: 0, or the cause (EBADMSG: not a zip archive
// or a malformed one; ENOTSUP: spanned over several disks; EIO: the source
// failed; ENOMEM).
int readDirectory(Source &source, Directory &directory);

// What the directory alone tells of an entry that never opens: ENOTSUP
// (encrypted, or a method this build does not read), its refused cause
// (EBADMSG, ELOOP), or 0. Opens, status and listings all answer by it.
int neverOpens(const Entry &entry);

// Whether an entry's data can be read at all: 0; ENOTSUP (encrypted, or a
// method this build does not read: haveMethod); ELOOP (a symbolic link); or
// EBADMSG (sizes the entry cannot hold, or a local header that is missing,
// names another name, or does not end the data before the next entry's);
// sets data to the offset of the entry's first stored byte.
int locateData(Source &source, const Directory &directory, const Entry &entry, uint64_t &data);

// One entry's checkpoints and the check of its bytes, shared by every
// Reader of the entry (the zip pair keeps one per entry for as long as the
// archive is open). Each checkpoint keeps what its inflater needs to start
// again there (zlib: a 32 KiB window; ISA-L: its state, about 54 KiB); all
// of them fit in no more than an eighth of the entry's size or of the bytes
// it stores, the larger, nor than the bytes it stores. They lie about one
// per spacing() bytes of output and input together: kSpacing, or wider
// where that many would not fit, so that they reach the entry's end
// whatever its ratio, and input that yields nothing gets them too.
//
// ISA-L, laxer than zlib, may write bytes a damaged stream does not hold
// before it reports the damage. So the first time it reports any, those
// bytes are dropped, its checkpoints with them, and the entry is inflated
// by zlib from then on, from its start: zlib's bytes and verdict stand.
// Thread-safe.
class Index {
public:
    explicit Index(const Entry &entry, Inflate kind = kDefaultInflate);
    Index(const Index &) = delete;
    Index &operator=(const Index &) = delete;

    // A deflated entry's inflater (for the other methods, the kind it was
    // made with, which nothing uses).
    Inflate inflater() const;
    // The output between two checkpoints.
    uint64_t spacing() const;
    // How many checkpoints fit.
    size_t capacity() const;

    // The checkpoints' memory, what they keep and their records.
    size_t bytes() const;
    size_t checkpoints() const;

private:
    friend class Reader;
    enum class Verdict { Open, Good, Bad };
    size_t bytesLocked() const;
    uint64_t nextLocked() const;
    void planLocked(Inflate kind);

    mutable std::mutex lock_;
    const uint64_t size_;
    const uint64_t packed_;
    const uint64_t budget_;
    const uint16_t method_;
    Inflate kind_;
    std::vector<Checkpoint> points_;
    size_t keptBytes_ = 0;
    size_t capacity_;
    uint64_t spacing_;
    uint64_t checked_ = 0; // bytes [0, checked_) went into crc_
    std::atomic<bool> allChecked_{false}; // checked_ reached the entry's size: set once, under lock_
    uint32_t crc_ = 0;
    Verdict verdict_ = Verdict::Open;
};

// One entry's bytes, at any offset, for one thread at a time. A compressed
// entry is decoded forward from the nearest checkpoint of its Index, which
// the reading fills as it goes (or from its start, for a method without
// places to start again from).
//
// Every byte produced from the start of the entry on is checked against the
// entry's CRC-32, whatever the order of reads and whichever reader reads
// them: a read that would reach the entry's end returns 0 with cause EIO
// unless the whole entry checked out (CRC, and for a deflated one a stream
// ending exactly at the declared size); a read that meets bytes that cannot
// be read or inflated returns the bytes before them, and the next one 0,
// with cause EIO.
class Reader {
public:
    static constexpr uint64_t kSpacing = uint64_t{9} * 32768;

    // index: the entry's, shared with other readers, whose inflater it
    // uses; null: one of its own, on kind. May throw std::bad_alloc.
    Reader(Source &source, const Entry &entry, uint64_t data, std::shared_ptr<Index> index = nullptr,
           Inflate kind = kDefaultInflate);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Up to length bytes from offset at (fewer at the end); cause is set
    // when it stops short of both length and the end.
    size_t read(uint64_t at, void *buffer, size_t length, int &cause);

    uint64_t size() const { return entry_.size; }
    size_t indexBytes() const { return index_->bytes(); }
    size_t checkpoints() const { return index_->checkpoints(); }
    // Bytes inflated (or, stored, read) by this reader, skipped ones too.
    uint64_t produced() const { return produced_; }

private:
    bool fillStored(uint64_t at, unsigned char *to, size_t length);
    int restartBefore(uint64_t pos);
    uint64_t taken() const;
    bool feed();
    size_t inflateInto(unsigned char *to, size_t length);
    void keepCheckpoint();
    void account(uint64_t at, const unsigned char *bytes, size_t length);
    bool streamEndsHere();
    bool endChecksOut();
    void fault(uint64_t at, int cause = EIO);

    Source &source_;
    Entry entry_;
    uint64_t data_;
    std::shared_ptr<Index> index_;
    std::unique_ptr<unsigned char[]> in_;
    size_t bufferCapacity_;
    std::unique_ptr<unsigned char[]> buffer_; // the last bytes produced for a small read or a skip
    uint64_t bufferAt_ = 0;
    size_t bufferLength_ = 0;
    uint64_t lastEnd_ = 0; // where the last read stopped: the next one may go on

    std::unique_ptr<Inflater> inflater_; // entries not stored only
    Inflate running_;                    // a deflated entry's: its kind
    int badCause_ = EIO;                 // why bytes from badFrom_ on cannot be read
    bool streamReady_ = false;
    bool streamEnded_ = false;
    uint64_t out_ = 0;       // output offset of the stream's next byte
    uint64_t fed_ = 0;       // input bytes handed to the stream
    uint64_t startedAt_ = 0; // fed_ when the stream last started
    uint64_t badFrom_ = UINT64_MAX;
    uint64_t produced_ = 0;
};

// Code page 437, the names of archives without the UTF-8 flag, as UTF-8.
std::string cp437ToUtf8(const unsigned char *name, size_t length);

} // namespace zipfs

#endif
