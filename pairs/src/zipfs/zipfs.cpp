// The zip pair: the table of mounts, and the stubs' callbacks. An archive is
// shared by its mount and by every stub on its entries, and closes with the
// last of them; its inner stub is used under the archive's lock. Nothing
// may throw out of a C function.
#include <zelIOStub/zipfs.h>

#include "parts.h"
#include "names.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#define ZEL_PAIRS_CODES
#include "../common/shared.h" // the last-error codes, SpinLock

namespace {

void setCause(int cause) {
#ifdef _WIN32
    SetLastError(zelPairsCodeOf(cause)); // what a host on another C runtime reads
#endif
    errno = cause;
}

// After the archive's create failed: the errno it left on this module's C
// runtime, or where it left none (a pair in a DLL on another runtime sets
// its own), the cause its last-error code stands for; EIO if neither says.
void keepCreateCause() {
    if (errno != 0) {
        return;
    }
#ifdef _WIN32
    const DWORD code = GetLastError();
    if (code != 0) {
        errno = zelPairsErrnoOf(code, EIO); // the last-error code stays as it was set
        return;
    }
#endif
    setCause(EIO);
}

constexpr uint64_t kUnknown = UINT64_MAX;
constexpr size_t kTail = 4096; // the archive's last bytes, which a later stub of it must match

using zelpairs::SpinLock;

// errno, and on Windows the thread's last-error code, put back as they were
// when this goes: a call made on the side (opening one more reader of an
// archive) must not leave its cause on a read that succeeds.
class KeepCause {
public:
    KeepCause() noexcept : errno_(errno) {
#ifdef _WIN32
        code_ = GetLastError();
#endif
    }
    ~KeepCause() {
#ifdef _WIN32
        SetLastError(code_);
#endif
        errno = errno_;
    }
    KeepCause(const KeepCause &) = delete;
    KeepCause &operator=(const KeepCause &) = delete;

private:
    int errno_;
#ifdef _WIN32
    DWORD code_;
#endif
};

// Why a name the directory lacks is not there: ENOENT, or ENOTDIR beneath
// a file. Every folder above a name is a name.
int missing(const zipfs::Directory &directory, const std::string &name) {
    return zelpairs::causeBeneath(name, [&directory](const std::string &above, bool &isFolder) {
        const auto found = directory.names.find(above);
        isFolder = found != directory.names.end() && found->second == zipfs::kFolder;
        return found != directory.names.end();
    });
}

// An archive and the stubs it is read through: the one it was opened with
// and, while readers find every one busy, more of code 0 on its name, up to
// the bound its host set. Each is checked to be the archive mounted first:
// its length and its last bytes. A read takes a stub alone for its seek and
// read, so readers of one archive wait only for each other's system calls
// when they are more than its stubs.
class Archive final : public zipfs::Source {
public:
    Archive(std::string name, zelCreateStubFn create, zelDeleteStubFn del, zelStub *stub, uint64_t length)
        : name_(std::move(name)), create_(create), del_(del), length_(length) {
        idle_.reserve(ZIPFS_READERS_DEFAULT);
        idle_.push_back({stub, length});
    }
    ~Archive() override {
        for (const Slot &slot : idle_) {
            del_(slot.stub);
        }
    }
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    uint64_t length() const override { return length_; }

    // The bytes a later stub is checked against: read once, at open.
    bool keepTail() {
        const size_t bytes = static_cast<size_t>(std::min<uint64_t>(length_, kTail));
        tail_.resize(bytes);
        return readAt(length_ - bytes, tail_.data(), bytes);
    }

    // 0, or EINVAL (out of range), ENOMEM. Stubs past a lowered bound go
    // back to the pair as their readers let them go.
    int setReaders(int32_t readers) {
        if (readers < 1 || readers > ZIPFS_READERS_MAX) {
            return EINVAL;
        }
        std::vector<zelStub *> gone;
        {
            std::lock_guard<SpinLock> hold(poolLock_);
            try {
                idle_.reserve(static_cast<size_t>(readers));
                gone.reserve(idle_.size());
            } catch (const std::bad_alloc &) {
                return ENOMEM;
            }
            bound_ = readers;
            // Never the last stub: a create under way may yet fail, and a
            // reader waiting on it must have a stub to wait for.
            while (open_ + opening_ > bound_ && open_ > 1 && !idle_.empty()) {
                gone.push_back(idle_.back().stub);
                idle_.pop_back();
                --open_;
                ++closing_;
            }
        }
        if (!gone.empty()) {
            for (zelStub *stub : gone) {
                del_(stub);
            }
            std::lock_guard<SpinLock> hold(poolLock_);
            closing_ -= static_cast<int32_t>(gone.size());
        }
        return 0;
    }

    bool readAt(uint64_t offset, void *buffer, size_t length) override {
        if (offset > length_ || length > length_ - offset) {
            return false;
        }
        Slot slot = take(offset);
        const bool read = readWith(slot, offset, buffer, length);
        give(slot);
        return read;
    }

    // An entry's checkpoints, made by its first reader, for every later one
    // while the archive is open: each within what the entry stores, so all
    // within the archive's length.
    std::shared_ptr<zipfs::Index> indexOf(size_t entry) {
        // Two threads opening the same entry at once must get the same Index, or each would build
        // its own checkpoints and CRC. The lock covers only finding or making it; the Index has
        // its own for use.
        std::lock_guard<std::mutex> hold(indexesLock_);
        if (indexes_.empty()) {
            // Sized on first use, so the directory must be completely read by then. Slots stay
            // null until their entry is opened.
            indexes_.resize(directory_.entries.size());
        }
        if (indexes_[entry] == nullptr) {
            indexes_[entry] = std::make_shared<zipfs::Index>(directory_.entries[entry]);
        }
        return indexes_[entry];
    }

    // Filled once by readDirectory, before the archive is shared, and then read without a lock. It
    // must not change afterwards: lookUp hands out pointers into entries, and children_ keeps
    // pointers into names.
    zipfs::Directory &directory() { return directory_; }

    struct Listed {
        std::string name; // the last component
        bool folder;
        int64_t size;
        int refused = 0; // why a file never opens (zipfs::neverOpens), or 0
    };
    // The names directly in folder ("" : the top), in byte order: 0, or
    // ENOENT, ENOTDIR. May throw std::bad_alloc.
    int list(const std::string &folder, std::vector<Listed> &out) {
        const Name *node = nullptr; // the top's
        if (!folder.empty()) {
            const auto named = directory_.names.find(folder);
            if (named == directory_.names.end()) {
                return missing(directory_, folder);
            }
            if (named->second != zipfs::kFolder) {
                return ENOTDIR;
            }
            node = &*named;
        }
        std::lock_guard<std::mutex> hold(childrenLock_);
        if (!childrenBuilt_) {
            buildChildren(); // whole, or nothing kept: it throws before it commits
            childrenBuilt_ = true;
        }
        const auto found = ranges_.find(node);
        if (found == ranges_.end()) {
            return 0;
        }
        const size_t skip = folder.empty() ? 0 : folder.size() + 1;
        for (uint32_t i = found->second.first; i < found->second.second; ++i) {
            const Name *child = children_[i];
            if (child->second == zipfs::kFolder) {
                out.push_back({child->first.substr(skip), true, 0});
                continue;
            }
            const zipfs::Entry &entry = directory_.entries[static_cast<size_t>(child->second)];
            out.push_back({child->first.substr(skip), false, static_cast<int64_t>(entry.size), zipfs::neverOpens(entry)});
        }
        return 0;
    }

private:
    using Name = std::pair<const std::string, int64_t>;

    // Every name's node, grouped by its folder's node (null: the top) and
    // in byte order within it, and each folder's range: a pointer per name
    // and a small node per folder that has names, no copy of any name.
    // Built aside and swapped in, so a build that runs out of memory leaves
    // nothing behind and the next listing starts afresh.
    void buildChildren() {
        std::vector<std::pair<const Name *, const Name *>> byFolder; // (folder, name)
        byFolder.reserve(directory_.names.size());
        for (const Name &name : directory_.names) {
            const size_t slash = name.first.rfind('/');
            const Name *folder = nullptr;
            if (slash != std::string::npos) {
                const auto above = directory_.names.find(name.first.substr(0, slash));
                if (above == directory_.names.end()) {
                    continue; // every folder above a name is a name: never so
                }
                folder = &*above;
            }
            byFolder.emplace_back(folder, &name);
        }
        std::sort(byFolder.begin(), byFolder.end(), [](const auto &a, const auto &b) {
            return a.first != b.first ? std::less<const Name *>()(a.first, b.first) : a.second->first < b.second->first;
        });
        std::vector<const Name *> children;
        children.reserve(byFolder.size());
        std::unordered_map<const Name *, std::pair<uint32_t, uint32_t>> ranges;
        for (size_t i = 0; i < byFolder.size(); ++i) {
            if (i == 0 || byFolder[i].first != byFolder[i - 1].first) {
                ranges[byFolder[i].first].first = static_cast<uint32_t>(i);
            }
            ranges[byFolder[i].first].second = static_cast<uint32_t>(i + 1);
            children.push_back(byFolder[i].second);
        }
        children_.swap(children);
        ranges_.swap(ranges);
    }

    std::mutex childrenLock_;
    bool childrenBuilt_ = false;
    std::vector<const Name *> children_;
    std::unordered_map<const Name *, std::pair<uint32_t, uint32_t>> ranges_;
    zipfs::Directory directory_;
    std::mutex indexesLock_;
    std::vector<std::shared_ptr<zipfs::Index>> indexes_;

    struct Slot {
        zelStub *stub;
        uint64_t position; // kUnknown after a failed seek or read
    };

    // An idle stub, the one already at offset if there is one; else a new
    // one while the bound allows and the pair gives one that checks out;
    // else the next to come back.
    Slot take(uint64_t offset) {
        for (;;) {
            bool opening = false;
            {
                std::lock_guard<SpinLock> hold(poolLock_);
                if (!idle_.empty()) {
                    size_t at = idle_.size() - 1;
                    for (size_t i = 0; i < idle_.size(); ++i) {
                        if (idle_[i].position == offset) {
                            at = i;
                            break;
                        }
                    }
                    const Slot slot = idle_[at];
                    idle_[at] = idle_.back();
                    idle_.pop_back();
                    return slot;
                }
                if (open_ + opening_ + closing_ < bound_) { // the pair never holds more than the bound
                    ++opening_;
                    opening = true;
                }
            }
            if (opening) {
                zelStub *stub = another();
                std::lock_guard<SpinLock> hold(poolLock_);
                --opening_;
                if (stub != nullptr) {
                    ++open_;
                    return {stub, kUnknown};
                }
                // The pair gave none, or another file: the archive keeps
                // the stubs it has (at least one, which setReaders never
                // lets go), and opens no more.
                bound_ = std::max(open_ + opening_, 1);
                continue;
            }
            std::this_thread::yield();
        }
    }

    void give(Slot slot) {
        {
            std::lock_guard<SpinLock> hold(poolLock_);
            if (open_ + opening_ <= bound_ || open_ == 1) {
                idle_.push_back(slot); // within the capacity reserved for the bound
                return;
            }
            --open_;
            ++closing_;
        }
        del_(slot.stub);
        std::lock_guard<SpinLock> hold(poolLock_);
        --closing_;
    }

    // One more stub on the archive's name, or null: it must be as long as
    // the archive and end in the same bytes, or it is let go unread.
    zelStub *another() {
        const KeepCause keep;
        zelStub *stub = create_(name_.c_str(), 0);
        if (stub == nullptr) {
            return nullptr;
        }
        Slot slot{stub, kUnknown};
        unsigned char got[kTail] = {};
        if (stub->seek(stub->handle, 0, SEEK_END) != 0 || stub->tell(stub->handle) != static_cast<int32_t>(length_) ||
            !readWith(slot, length_ - tail_.size(), got, tail_.size()) ||
            std::memcmp(got, tail_.data(), tail_.size()) != 0) {
            del_(stub);
            return nullptr;
        }
        return stub;
    }

    bool readWith(Slot &slot, uint64_t offset, void *buffer, size_t length) {
        zelStub *stub = slot.stub;
        if (slot.position != offset) {
            // Below 2 GiB: the archive's length is.
            if (stub->seek(stub->handle, static_cast<int32_t>(offset), SEEK_SET) != 0) {
                slot.position = kUnknown;
                return false;
            }
            slot.position = offset;
        }
        unsigned char *to = static_cast<unsigned char *>(buffer);
        while (length > 0) {
            const int32_t want = static_cast<int32_t>(length < INT32_MAX ? length : INT32_MAX);
            const int32_t got = stub->read(stub->handle, to, want);
            if (got <= 0 || got > want) {
                slot.position = kUnknown;
                return false;
            }
            to += got;
            length -= static_cast<size_t>(got);
            slot.position += static_cast<uint64_t>(got);
        }
        return true;
    }

    const std::string name_;
    const zelCreateStubFn create_;
    const zelDeleteStubFn del_;
    const uint64_t length_;
    std::vector<unsigned char> tail_;
    SpinLock poolLock_; // held only to take or give back a stub
    std::vector<Slot> idle_; // capacity: the bound, so giving back never allocates
    int32_t open_ = 1;    // stubs the archive holds, idle or in a read; never 0
    int32_t opening_ = 0; // creates under way
    int32_t closing_ = 0; // stubs let go, their deletes under way
    int32_t bound_ = ZIPFS_READERS_DEFAULT;
};

// One row of the mount table. name is the archive string exactly as given to zipfsMount, which
// zipfsUnmount compares; point has no slash at either end, and "" means the archive's top is the
// root.
struct Mount {
    std::string name;
    std::string point;
    std::shared_ptr<Archive> archive;
};

// Guards mounts. Archives are opened and closed outside it, so that slow reading or a caller's
// delete function does not hold up other lookups.
std::mutex mountsLock;
std::vector<Mount> mounts; // the last mounted last

// What a caller's zelStub really belongs to: record is handed out, and its handle leads back here.
// Since that handle is this object's own address, an EntryStub must never be copied or moved.
struct EntryStub {
    // entry is an index into the directory's entries. The members are initialized in the order
    // they are declared, so archive has to stay above reader, whose construction already uses it.
    EntryStub(const zelStub &callbacks, std::shared_ptr<Archive> from, size_t entry, uint64_t data)
        : record(callbacks), archive(std::move(from)),
          reader(*archive, archive->directory().entries[entry], data, archive->indexOf(entry)) {
        record.handle = this;
    }
    zelStub record;
    std::shared_ptr<Archive> archive; // outlives the reader, which reads it
    zipfs::Reader reader;
    // The offset of the next read. It may lie past the entry's end, where a read gives nothing.
    uint64_t position = 0;
    // Set by a read that came up short without an error, not by merely arriving at the end; a seek
    // clears it.
    bool eof = false;
};

EntryStub *entryOf(void *handle) {
    return static_cast<EntryStub *>(handle);
}

int32_t ZEL_CALL zipRead(void *handle, void *buffer, int32_t length) {
    EntryStub *stub = entryOf(handle);
    // Nothing is asked for, so neither the position nor the end mark changes.
    if (length <= 0) {
        return 0;
    }
    int cause = 0;
    const size_t got = stub->reader.read(stub->position, buffer, static_cast<size_t>(length), cause);
    stub->position += got;
    // A short count has two meanings, told apart by cause. With 10 bytes left, asking for 20 gives
    // 10 and sets eof; asking for 10 gives 10 and leaves it clear until the next read. On an error
    // eof is left alone and the cause is reported, even though some bytes may have been delivered.
    if (got < static_cast<size_t>(length)) {
        if (cause != 0) {
            setCause(cause);
        } else {
            stub->eof = true;
        }
    }
    return static_cast<int32_t>(got);
}

int32_t ZEL_CALL zipWrite(void *handle, const void *data, int32_t length) {
    (void)handle;
    (void)data;
    (void)length;
    // Entries are read-only, so whatever is written is refused and counts as 0 bytes.
    setCause(EBADF);
    return 0;
}

int32_t ZEL_CALL zipTell(void *handle) {
    const uint64_t position = entryOf(handle)->position;
    // The position is kept in 64 bits and can be moved past what the return type holds by seeking
    // onward from a large one.
    if (position > INT32_MAX) {
        setCause(EOVERFLOW);
        return -1;
    }
    return static_cast<int32_t>(position);
}

int32_t ZEL_CALL zipSeek(void *handle, int32_t offset, int32_t origin) {
    EntryStub *stub = entryOf(handle);
    int64_t base = 0;
    switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(stub->position); break;
    case SEEK_END: base = static_cast<int64_t>(stub->reader.size()); break;
    default: setCause(EINVAL); return -1;
    }
    // Summed in 64 bits, so a large position plus a large offset cannot overflow. In an entry of
    // 100 bytes, SEEK_END with -10 gives 90, while SEEK_SET with -1 is refused and leaves the
    // position as it was. Places beyond the end are accepted.
    if (base + offset < 0) {
        setCause(EINVAL);
        return -1;
    }
    stub->position = static_cast<uint64_t>(base + offset);
    stub->eof = false;
    return 0;
}

int32_t ZEL_CALL zipEof(void *handle) {
    return entryOf(handle)->eof ? 1 : 0;
}

// The pattern each EntryStub copies, with a null handle that its constructor fills in.
// zipfsStubDelete knows this module's stubs by these same five functions.
const zelStub kCallbacks = {zipRead, zipWrite, zipTell, zipSeek, zipEof, nullptr};

// Where path lies in one mount: 0 and the entry, or the cause of its not
// opening there (ENOENT: look further).
int lookUp(const Mount &mount, const char *path, const zipfs::Entry *&entry) {
    const std::string &point = mount.point;
    const size_t length = std::strlen(path);
    const char *rest = path;
    if (!point.empty()) {
        if (std::strncmp(path, point.c_str(), point.size()) != 0) {
            // A folder above the mount point is one too.
            const bool above = length < point.size() && point.compare(0, length, path) == 0 && point[length] == '/';
            return above ? EISDIR : ENOENT;
        }
        if (path[point.size()] == '\0') {
            return EISDIR;
        }
        if (path[point.size()] != '/') {
            return ENOENT;
        }
        rest += point.size() + 1;
    }
    std::string name(rest);
    const bool folderWanted = !name.empty() && name.back() == '/';
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    if (name.empty()) {
        return EISDIR;
    }
    const auto found = mount.archive->directory().names.find(name);
    if (found == mount.archive->directory().names.end()) {
        return missing(mount.archive->directory(), name);
    }
    if (found->second == zipfs::kFolder) {
        return EISDIR;
    }
    if (folderWanted) {
        return ENOTDIR;
    }
    entry = &mount.archive->directory().entries[static_cast<size_t>(found->second)];
    return 0;
}

using zelpairs::Lies;
using zelpairs::liesAt;

// A name without its trailing '/'s.
std::string trimmed(const char *name) {
    // Null counts as "", the top. Leading slashes are kept, unlike in mountPointOf.
    std::string out = name != nullptr ? name : "";
    while (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

// What name (trimmed) is in one archive: 0, ENOENT, ENOTDIR (a file asked
// for as a folder), or why the file never opens.
int statIn(Archive &archive, const std::string &name, bool wantFolder, bool &folder, int64_t &size) {
    if (name.empty()) {
        folder = true;
        size = 0;
        return 0;
    }
    const auto found = archive.directory().names.find(name);
    if (found == archive.directory().names.end()) {
        return missing(archive.directory(), name);
    }
    folder = found->second == zipfs::kFolder;
    if (folder) {
        size = 0;
        return 0;
    }
    if (wantFolder) {
        return ENOTDIR;
    }
    const zipfs::Entry &entry = archive.directory().entries[static_cast<size_t>(found->second)];
    if (const int cause = zipfs::neverOpens(entry)) {
        return cause; // as its open would answer
    }
    size = static_cast<int64_t>(entry.size);
    return 0;
}

// A status's answer where the caller asked for it.
void report(bool folder, int64_t bytes, int32_t *isFolder, int64_t *size) {
    if (isFolder != nullptr) {
        *isFolder = folder ? 1 : 0;
    }
    if (size != nullptr) {
        *size = bytes;
    }
}

// Lists the merged children, each once in byte order; the first seen wins.
// A file that never opens is left out, or with all given as isFolder -1
// and its cause as the size.
int deliver(const std::vector<Archive::Listed> &listed, zipfsListFn fn, void *context, bool all = false) {
    for (const Archive::Listed &entry : listed) {
        if (entry.refused != 0 && !all) {
            continue;
        }
        const int32_t isFolder = entry.refused != 0 ? -1 : (entry.folder ? 1 : 0);
        if (fn(context, entry.name.c_str(), isFolder, entry.refused != 0 ? entry.refused : entry.size) != 0) {
            break;
        }
    }
    return 0;
}

std::vector<Archive::Listed> merged(std::vector<Archive::Listed> all) {
    // The sort must be stable: zipfsList gathers newest mount first, and equal names have to stay
    // in that order for unique to keep the newest. If the newer archive's "a.txt" has 5 bytes and
    // the older one's 9, the one of 5 remains.
    std::stable_sort(all.begin(), all.end(),
                     [](const Archive::Listed &a, const Archive::Listed &b) { return a.name < b.name; });
    all.erase(std::unique(all.begin(), all.end(),
                          [](const Archive::Listed &a, const Archive::Listed &b) { return a.name == b.name; }),
              all.end());
    return all;
}

std::string mountPointOf(const char *point) {
    std::string out = point != nullptr ? point : "";
    // "/data/maps//" becomes "data/maps"; null, "" and "///" all become "", the root. Slashes in
    // the middle are kept as given.
    const size_t first = out.find_first_not_of('/');
    if (first == std::string::npos) {
        return std::string();
    }
    out.erase(0, first);
    out.erase(out.find_last_not_of('/') + 1);
    return out;
}

} // namespace

// The handle of an archive opened without mounting it. It holds one reference, so stubs opened
// through it go on working after zipfsClose.
struct zipfsArchive {
    std::shared_ptr<Archive> archive;
};

void zipfs::eachName(const zipfsArchive *archive, NameFn fn, void *context) {
    const Directory &directory = archive->archive->directory();
    for (const auto &name : directory.names) {
        NameKind kind = NameKind::Folder;
        if (name.second != kFolder) {
            const Entry &entry = directory.entries[static_cast<size_t>(name.second)];
            kind = neverOpens(entry) != 0 ? NameKind::Refused : NameKind::File;
        }
        fn(context, name.first, kind);
    }
}

size_t zipfs::nameCount(const zipfsArchive *archive) {
    return archive->archive->directory().names.size();
}

int zipfs::statName(const zipfsArchive *archive, const std::string &name, bool &folder, int64_t &size) {
    return statIn(*archive->archive, name, false, folder, size);
}

namespace {

// Opens and reads an archive: null with the cause set.
std::shared_ptr<Archive> openArchive(const char *archive, zelCreateStubFn create, zelDeleteStubFn del) {
    if (archive == nullptr || create == nullptr || del == nullptr) {
        setCause(EINVAL);
        return nullptr;
    }
    errno = 0;
    zelStub *stub = create(archive, 0);
    if (stub == nullptr) {
        keepCreateCause();
        return nullptr;
    }
    if (stub->seek(stub->handle, 0, SEEK_END) != 0) {
        del(stub);
        setCause(EIO);
        return nullptr;
    }
    const int32_t length = stub->tell(stub->handle);
    if (length < 0) {
        del(stub);
        setCause(EFBIG);
        return nullptr;
    }
    std::shared_ptr<Archive> opened;
    try {
        std::string name(archive);
        opened = std::make_shared<Archive>(std::move(name), create, del, stub, static_cast<uint64_t>(length));
    } catch (const std::bad_alloc &) {
        del(stub);
        setCause(ENOMEM);
        return nullptr;
    }
    // A failure from here on closes the archive with the last reference.
    try {
        if (const int cause = zipfs::readDirectory(*opened, opened->directory())) {
            setCause(cause);
            return nullptr;
        }
        if (!opened->keepTail()) {
            setCause(EIO);
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return nullptr;
    }
    return opened;
}

// A stub on the entry path names in the archive, or null with the cause set.
zelStub *openIn(std::shared_ptr<Archive> archive, const zipfs::Entry *entry) {
    uint64_t data = 0;
    // Done at every open: it finds where the entry's data starts and refuses entries that cannot
    // be read, before any stub is made.
    if (const int cause = zipfs::locateData(*archive, archive->directory(), *entry, data)) {
        setCause(cause);
        return nullptr;
    }
    // entry must point into this archive's entries, or the subtraction means nothing. The index is
    // taken before the archive is moved into the stub.
    const size_t index = static_cast<size_t>(entry - archive->directory().entries.data());
    // May throw std::bad_alloc, which the callers catch at the C boundary.
    EntryStub *stub = new EntryStub(kCallbacks, std::move(archive), index, data);
    return &stub->record;
}

bool writes(int32_t mode) {
    // Only the low three bits count: 1 to 5 ask for writing and are refused, 0, 6 and 7 pass. Mode
    // 9 has the low bits 1 and is refused; 8 has 0 and passes.
    const unsigned code = static_cast<unsigned>(mode) & 7u;
    return code >= 1u && code <= 5u;
}

} // namespace

extern "C" {

int ZEL_CALL zipfsMount(const char *archive, zelCreateStubFn create, zelDeleteStubFn del, const char *mountPoint) {
    std::shared_ptr<Archive> opened = openArchive(archive, create, del);
    if (opened == nullptr) {
        return -1;
    }
    try {
        Mount mount{archive, mountPointOf(mountPoint), opened};
        std::lock_guard<std::mutex> hold(mountsLock);
        mounts.push_back(std::move(mount));
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
    return 0;
}

int ZEL_CALL zipfsUnmount(const char *archive) {
    std::shared_ptr<Archive> gone; // closed after the lock is let go
    {
        std::lock_guard<std::mutex> hold(mountsLock);
        // Newest first, and one mount per call: an archive mounted twice under the same name takes
        // two calls. A null name skips the loop and is answered as ENOENT.
        for (auto it = mounts.rbegin(); archive != nullptr && it != mounts.rend(); ++it) {
            if (it->name == archive) {
                gone = std::move(it->archive);
                // A reverse iterator's base is one element further on, so the next one's base is
                // the element itself: for the last mount, base() is end() and next(it).base() is
                // end() - 1.
                mounts.erase(std::next(it).base());
                break;
            }
        }
    }
    if (gone == nullptr) {
        setCause(ENOENT);
        return -1;
    }
    return 0;
}

void ZEL_CALL zipfsUnmountAll(void) {
    // Declared before the lock so that it is destroyed after it: the archives close once the lock
    // is released.
    std::vector<Mount> gone;
    std::lock_guard<std::mutex> hold(mountsLock);
    gone.swap(mounts);
}

int32_t ZEL_CALL zipfsReadsMethod(int32_t method) {
    return method >= 0 && method <= UINT16_MAX && zipfs::haveMethod(static_cast<uint16_t>(method)) ? 1 : 0;
}

int ZEL_CALL zipfsSetReaders(const char *archive, int32_t readers) {
    std::shared_ptr<Archive> found;
    {
        std::lock_guard<std::mutex> hold(mountsLock);
        for (auto it = mounts.rbegin(); archive != nullptr && it != mounts.rend(); ++it) {
            if (it->name == archive) {
                found = it->archive;
                break;
            }
        }
    }
    if (found == nullptr) {
        setCause(ENOENT);
        return -1;
    }
    if (const int cause = found->setReaders(readers)) {
        setCause(cause);
        return -1;
    }
    return 0;
}

zelStub *ZEL_CALL zipfsStubCreate(const char *path, int32_t mode) {
    if (path == nullptr || path[0] == '\0') {
        setCause(EINVAL);
        return nullptr;
    }
    if (writes(mode)) {
        setCause(EACCES);
        return nullptr;
    }
    try {
        std::shared_ptr<Archive> archive;
        const zipfs::Entry *entry = nullptr;
        int cause = ENOENT;
        {
            std::lock_guard<std::mutex> hold(mountsLock);
            int refusal = ENOENT;
            for (auto it = mounts.rbegin(); it != mounts.rend() && (cause == ENOENT || cause == ENOTDIR); ++it) {
                cause = lookUp(*it, path, entry);
                if (cause == 0) {
                    archive = it->archive;
                } else if (cause == ENOTDIR && refusal == ENOENT) {
                    refusal = ENOTDIR; // a file, unless an older archive has a folder there
                }
            }
            if (cause == ENOENT || cause == ENOTDIR) {
                cause = refusal;
            }
        }
        if (cause != 0) {
            setCause(cause);
            return nullptr;
        }
        return openIn(std::move(archive), entry);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return nullptr;
    }
}

void ZEL_CALL zipfsStubDelete(zelStub *stub) {
    // The functions are compared first, as only a stub with all five has a handle that may be
    // taken for an EntryStub. The last test then turns away a caller's copy of the record, whose
    // handle leads to the original. Null and foreign stubs are ignored.
    if (stub == nullptr || stub->read != zipRead || stub->write != zipWrite || stub->tell != zipTell ||
        stub->seek != zipSeek || stub->eof != zipEof || &entryOf(stub->handle)->record != stub) {
        return;
    }
    delete entryOf(stub->handle);
}

int ZEL_CALL zipfsList(const char *folder, zipfsListFn fn, void *context) {
    if (fn == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    try {
        const std::string wanted = trimmed(folder);
        std::vector<Mount> taken;
        {
            std::lock_guard<std::mutex> hold(mountsLock);
            // Copying the table takes a reference to each archive, so listing and the callback run
            // unlocked and survive an unmount in the meantime.
            taken = mounts;
        }
        std::vector<Archive::Listed> all;
        bool found = false;
        int refusal = ENOENT;
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            std::string rest;
            switch (liesAt(it->point, wanted, rest)) {
            case Lies::Above:
                // A mount further down shows as a folder here: one at "data/maps" adds "data" to a
                // listing of the top, though no archive stores that name.
                all.push_back({rest, true, 0});
                found = true;
                break;
            case Lies::Inside: {
                const int cause = it->archive->list(rest, all);
                if (cause == 0) {
                    found = true;
                } else if (cause == ENOTDIR && !found && refusal == ENOENT) {
                    refusal = ENOTDIR; // a file, unless an older archive has a folder there
                }
                break;
            }
            case Lies::Apart: break;
            }
        }
        if (!found) {
            setCause(refusal);
            return -1;
        }
        return deliver(merged(std::move(all)), fn, context);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

int ZEL_CALL zipfsStat(const char *path, int32_t *isFolder, int64_t *size) {
    if (path == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    try {
        const std::string wanted = trimmed(path);
        const bool wantFolder = !wanted.empty() && wanted.size() < std::strlen(path);
        int refusal = ENOENT; // ENOTDIR, a file, unless an older archive has a folder there
        std::lock_guard<std::mutex> hold(mountsLock);
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            std::string rest;
            bool folder = true;
            int64_t bytes = 0;
            const Lies lies = liesAt(it->point, wanted, rest);
            int cause = ENOENT;
            if (lies == Lies::Above) {
                cause = 0;
            } else if (lies == Lies::Inside) {
                cause = statIn(*it->archive, rest, wantFolder, folder, bytes);
            }
            if (cause == ENOTDIR) {
                refusal = ENOTDIR;
                continue;
            }
            if (cause == ENOENT) {
                continue;
            }
            if (cause != 0) {
                setCause(cause);
                return -1;
            }
            report(folder, bytes, isFolder, size);
            return 0;
        }
        setCause(refusal);
        return -1;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

zipfsArchive *ZEL_CALL zipfsOpen(const char *archive, zelCreateStubFn create, zelDeleteStubFn del) {
    std::shared_ptr<Archive> opened = openArchive(archive, create, del);
    if (opened == nullptr) {
        return nullptr;
    }
    try {
        // If the allocation fails, the archive's last reference goes on return and closes it.
        return new zipfsArchive{std::move(opened)};
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return nullptr;
    }
}

void ZEL_CALL zipfsClose(zipfsArchive *archive) {
    // Null does nothing, as delete allows it. The archive itself closes only if no entry stub
    // still holds it.
    delete archive;
}

int ZEL_CALL zipfsArchiveSetReaders(zipfsArchive *archive, int32_t readers) {
    if (archive == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    if (const int cause = archive->archive->setReaders(readers)) {
        setCause(cause);
        return -1;
    }
    return 0;
}

zelStub *ZEL_CALL zipfsOpenEntry(zipfsArchive *archive, const char *name, int32_t mode) {
    if (archive == nullptr || name == nullptr || name[0] == '\0') {
        setCause(EINVAL);
        return nullptr;
    }
    if (writes(mode)) {
        setCause(EACCES);
        return nullptr;
    }
    try {
        // A mount at the root that never enters the table, so lookUp can serve here too and
        // mountsLock is not needed. Its reference keeps entry valid throughout the call.
        const Mount alone{std::string(), std::string(), archive->archive};
        const zipfs::Entry *entry = nullptr;
        if (const int cause = lookUp(alone, name, entry)) {
            setCause(cause);
            return nullptr;
        }
        return openIn(archive->archive, entry);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return nullptr;
    }
}

namespace {
int listArchive(zipfsArchive *archive, const char *folder, zipfsListFn fn, void *context, bool all) {
    if (archive == nullptr || fn == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    try {
        std::vector<Archive::Listed> listed;
        if (const int cause = archive->archive->list(trimmed(folder), listed)) {
            setCause(cause);
            return -1;
        }
        return deliver(listed, fn, context, all);
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}
} // namespace

int ZEL_CALL zipfsListArchive(zipfsArchive *archive, const char *folder, zipfsListFn fn, void *context) {
    return listArchive(archive, folder, fn, context, false);
}

int ZEL_CALL zipfsListArchiveAll(zipfsArchive *archive, const char *folder, zipfsListFn fn, void *context) {
    return listArchive(archive, folder, fn, context, true);
}

int ZEL_CALL zipfsStatArchive(zipfsArchive *archive, const char *name, int32_t *isFolder, int64_t *size) {
    // An empty name is allowed here, unlike in zipfsOpenEntry: it asks about the archive's top.
    if (archive == nullptr || name == nullptr) {
        setCause(EINVAL);
        return -1;
    }
    try {
        const std::string wanted = trimmed(name);
        bool folder = true;
        int64_t bytes = 0;
        if (const int cause = statIn(*archive->archive, wanted, !wanted.empty() && wanted.size() < std::strlen(name),
                                     folder, bytes)) {
            setCause(cause);
            return -1;
        }
        // Reached only on success, so a failure leaves the caller's variables as they were. Either
        // pointer may be null.
        report(folder, bytes, isFolder, size);
        return 0;
    } catch (const std::bad_alloc &) {
        setCause(ENOMEM);
        return -1;
    }
}

} // extern "C"
