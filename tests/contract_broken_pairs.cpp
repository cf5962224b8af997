// Pairs with one flaw each, wrapped around the standard pair (writable) or
// the in-memory pair (read-only), and an archive-style read-only pair with
// the classic reader bugs, one switch each, for the proof that the
// conformance kit catches them: each flawed suite must fail with its rule
// named first and its output short, each unbroken one pass (gtest.cmake).
#include <zelIOStub/memfs.h>
#include <zelIOStubContract.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Two families of stub are built here. wrap() opens an inner stub and returns an outer one whose
// functions find a Wrapped through the handle, forward the call and bend the result according to
// the flaw fixed at open. The archive pair serves entries from a global map instead and consults
// the global archiveFlaw both when opening and during later calls, so a suite's set-up hook has to
// choose the flaw before its first open. The macros at the end join each create function with its
// delete and, for the read-only forms, with a way to supply files beneath the pair, since a
// refusing create cannot write them.
enum Flaw {
    kNone,
    kStickyEof,
    kTellAfterWriteOffByOne,
    kReadsPastTheEnd,
    kWriteUnderReports,
    kSeekReturnsPosition, // as lseek does
    kEofAtTheEnd,         // "at the end", not "a read ran into the end"
    kOneWrongByte,        // one byte of a large write lands wrong
    kReadOnly,            // refuses every code that writes
    kReadOnlyYetWrites,   // claims to be read-only, but opens and writes
    kReadOnlyEofAtOpen,   // read-only, and eof set until the first read
};

// State of one open outer stub, reached through its handle. The inner stub is kept with the delete
// function of the pair that made it, because the two pairs are not interchangeable. The remaining
// fields remember what has happened so far, for flaws that depend on earlier calls.
struct Wrapped {
    zelStub *inner;
    zelDeleteStubFn innerDelete;
    Flaw flaw;
    bool sawEof;
    bool wrote;
    bool read;
    // Running total of bytes written, not a file position: a seek does not change it.
    std::int64_t written;
};

Wrapped *wrapped(void *handle) {
    return static_cast<Wrapped *>(handle);
}

// The data is passed through untouched; only the count is bent. With 3 bytes left and 10 asked
// for, the inner read gives 3 and kReadsPastTheEnd reports 4, while a read filled completely is
// reported truthfully.
std::int32_t ZEL_CALL flawedRead(void *handle, void *buffer, std::int32_t length) {
    Wrapped *w = wrapped(handle);
    const std::int32_t got = w->inner->read(w->inner->handle, buffer, length);
    w->read = true;
    if (w->flaw == kReadsPastTheEnd && got < length) {
        return got + 1;
    }
    return got;
}

std::int32_t ZEL_CALL flawedWrite(void *handle, const void *data, std::int32_t length) {
    Wrapped *w = wrapped(handle);
    // True for the one write that carries the byte at running offset 40000. With 32768 bytes
    // already written and 32768 more coming, that byte is at index 7232 of this block. Smaller
    // files never reach the offset and come out right.
    if (w->flaw == kOneWrongByte && length > 0 && w->written <= 40000 && 40000 < w->written + length) {
        // The caller's buffer is const, so the bit is flipped in a copy. The full count is still
        // returned when the inner write succeeds, so only comparing the contents shows the damage.
        std::string copy(static_cast<const char *>(data), static_cast<std::size_t>(length));
        copy[static_cast<std::size_t>(40000 - w->written)] ^= 0x20;
        w->written += length;
        return w->inner->write(w->inner->handle, copy.data(), length);
    }
    const std::int32_t put = w->inner->write(w->inner->handle, data, length);
    w->wrote = w->wrote || put > 0;
    w->written += put > 0 ? put : 0;
    if (w->flaw == kWriteUnderReports && put > 0) {
        return put - 1;
    }
    return put;
}

std::int32_t ZEL_CALL flawedTell(void *handle) {
    Wrapped *w = wrapped(handle);
    const std::int32_t at = w->inner->tell(w->inner->handle);
    // The extra one appears only after a write has put at least one byte, and then stays for the
    // life of the stub, whatever seeks follow.
    return w->flaw == kTellAfterWriteOffByOne && w->wrote ? at + 1 : at;
}

std::int32_t ZEL_CALL flawedSeek(void *handle, std::int32_t offset, std::int32_t origin) {
    Wrapped *w = wrapped(handle);
    const std::int32_t result = w->inner->seek(w->inner->handle, offset, origin);
    // Only a successful seek is altered, and one that lands on 0 still returns 0. The flaw
    // therefore shows only when the new position is not zero.
    if (w->flaw == kSeekReturnsPosition && result == 0) {
        return w->inner->tell(w->inner->handle);
    }
    return result;
}

std::int32_t ZEL_CALL flawedEof(void *handle) {
    Wrapped *w = wrapped(handle);
    const std::int32_t eof = w->inner->eof(w->inner->handle);
    // Remembered only when eof is asked: an end reached by a read but never queried before a seek
    // does not stick.
    w->sawEof = w->sawEof || eof != 0;
    switch (w->flaw) {
    case kStickyEof:
        return w->sawEof ? 1 : eof;
    // Finds the size by seeking to the end and then puts the position back, so the caller's next
    // read carries on where it was. A 10-byte file read by exactly 10 bytes gives 1 here, although
    // no read has come up short.
    case kEofAtTheEnd: {
        const std::int32_t at = w->inner->tell(w->inner->handle);
        w->inner->seek(w->inner->handle, 0, SEEK_END);
        const std::int32_t end = w->inner->tell(w->inner->handle);
        w->inner->seek(w->inner->handle, at, SEEK_SET);
        return at == end ? 1 : 0;
    }
    case kReadOnlyEofAtOpen:
        // Any read call counts, even one of zero length, because flawedRead sets the flag whatever
        // the result.
        return w->read ? eof : 1;
    default:
        return eof;
    }
}

// Looks at the low three bits alone: 0, 6 and 7 do not write, 1 to 5 do. Mode 12 has low bits 4
// and so counts as writing; the cast to unsigned keeps the mask well defined for negative modes.
bool writes(std::int32_t mode) {
    const std::uint32_t code = static_cast<std::uint32_t>(mode) & 7u;
    return code >= 1 && code <= 5;
}

// The read-only flaws sit on the in-memory pair, the others on the standard pair. Writing codes
// are refused before the inner open, so a refusal cannot create or empty a file;
// kReadOnlyYetWrites skips that test. A null from the inner pair is passed on before anything is
// allocated.
zelStub *wrap(const char *path, std::int32_t mode, Flaw flaw) {
    const bool readOnly = flaw == kReadOnly || flaw == kReadOnlyYetWrites || flaw == kReadOnlyEofAtOpen;
    if (readOnly && flaw != kReadOnlyYetWrites && writes(mode)) {
        return nullptr;
    }
    zelStub *inner = readOnly ? memfsStubCreate(path, mode) : cfileStubCreate(path, mode);
    if (inner == nullptr) {
        return nullptr;
    }
    auto *w = static_cast<Wrapped *>(std::calloc(1, sizeof(Wrapped)));
    auto *outer = static_cast<zelStub *>(std::calloc(1, sizeof(zelStub)));
    if (w == nullptr || outer == nullptr) {
        std::abort();
    }
    *w = Wrapped{inner, readOnly ? memfsStubDelete : cfileStubDelete, flaw, false, false, false, 0};
    *outer = zelStub{flawedRead, flawedWrite, flawedTell, flawedSeek, flawedEof, w};
    return outer;
}

// Undoes wrap(): the inner stub goes first, since both its pointer and its delete function are
// held in the Wrapped that is freed next. Both blocks came from calloc, hence free.
void ZEL_CALL unwrap(zelStub *outer) {
    if (outer == nullptr) {
        return;
    }
    Wrapped *w = wrapped(outer->handle);
    w->innerDelete(w->inner);
    std::free(w);
    std::free(outer);
}

// The read-only pairs' files, put straight into the in-memory pair beneath.
void supply(const std::string &path, const std::string &bytes) {
    if (memfsPut(path.c_str(), bytes.data(), static_cast<std::int32_t>(bytes.size())) != 0) {
        std::abort();
    }
}

// A create function has no parameter for a flaw, so each flaw gets a function of its own.
// ZEL_FLAWED_CREATE(StickyEof) defines createStickyEof, which passes kStickyEof.
#define ZEL_FLAWED_CREATE(flaw)                                                                           \
    zelStub *ZEL_CALL create##flaw(const char *path, std::int32_t mode) {                                \
        return wrap(path, mode, k##flaw);                                                                 \
    }
ZEL_FLAWED_CREATE(None)
ZEL_FLAWED_CREATE(StickyEof)
ZEL_FLAWED_CREATE(TellAfterWriteOffByOne)
ZEL_FLAWED_CREATE(ReadsPastTheEnd)
ZEL_FLAWED_CREATE(WriteUnderReports)
ZEL_FLAWED_CREATE(SeekReturnsPosition)
ZEL_FLAWED_CREATE(EofAtTheEnd)
ZEL_FLAWED_CREATE(OneWrongByte)
ZEL_FLAWED_CREATE(ReadOnly)
ZEL_FLAWED_CREATE(ReadOnlyYetWrites)
ZEL_FLAWED_CREATE(ReadOnlyEofAtOpen)

// An archive-style read-only pair: entries by name, each read from a buffer.
enum ArchiveFlaw {
    kArchiveNone,
    kUnsignedLeft,       // the bytes left computed unsigned: a read past the end overruns
    kOnlySetNegative,    // only a negative offset from SEEK_SET refused
    kTellWraps,          // tell past 2^31 - 1 cut to 32 bits
    kCode0Writes,        // a write through a reading code changes the bytes, returns 0
    kRefusedYetCreates,  // looks the name up with operator[] before refusing
    kOpensForWriting,    // writing codes open existing entries and write them
    kEmptiesThenRefuses, // writing codes empty an existing entry, then refuse
};

// Slack after each entry's bytes, so the overrunning flaw reads memory of
// its own and the kit, not a sanitizer, is what reports it.
constexpr std::size_t kSlack = 64;
// Each vector holds an entry's bytes followed by kSlack more. Open entries point at these vectors,
// which a map does not move when other names are added; erasing or clearing ends those pointers.
std::map<std::string, std::vector<char>> archive;
ArchiveFlaw archiveFlaw = kArchiveNone;

// One open archive stub. The stub is embedded and its handle points back at the Entry, so one
// allocation covers both; the bytes stay owned by the archive.
struct Entry {
    zelStub stub;
    std::vector<char> *bytes;
    std::int64_t at;
    bool atEnd;
    bool writes;
};

Entry &entryOf(void *handle) {
    return *static_cast<Entry *>(handle);
}

// The size the archive claims, without the slack. It relies on each vector being at least kSlack
// long, which every place that fills one keeps: an emptied entry has exactly kSlack and so size 0.
std::int64_t sizeOf(const Entry &e) {
    return static_cast<std::int64_t>(e.bytes->size() - kSlack);
}

std::int32_t ZEL_CALL entryRead(void *handle, void *buffer, std::int32_t length) {
    Entry &e = entryOf(handle);
    if (length <= 0) {
        return 0;
    }
    // A seek may leave the position beyond the end, where nothing is left rather than a negative
    // amount.
    std::int64_t left = e.at < sizeOf(e) ? sizeOf(e) - e.at : 0;
    if (archiveFlaw == kUnsignedLeft) {
        // Huge past the end; cut only to what this model can read unharmed.
        const std::int64_t wrapped = static_cast<std::uint32_t>(sizeOf(e) - e.at);
        const std::int64_t room = static_cast<std::int64_t>(e.bytes->size()) - e.at;
        // With size 10 and position 12, the difference -2 becomes 4294967294, and room is 74 - 12
        // = 62, so 62 bytes seem to be left and a read of 8 returns 8 bytes of slack.
        left = room <= 0 ? 0 : wrapped < room ? wrapped : room;
    }
    const std::int64_t count = left < length ? left : length;
    if (count > 0) {
        std::memcpy(buffer, e.bytes->data() + e.at, static_cast<std::size_t>(count));
    }
    e.at += count;
    // Set only by a short read. Reading exactly 10 bytes of a 10-byte entry leaves it false; the
    // next read of 1 returns 0 and sets it.
    e.atEnd = count < length;
    return static_cast<std::int32_t>(count);
}

std::int32_t ZEL_CALL entryWrite(void *handle, const void *data, std::int32_t length) {
    Entry &e = entryOf(handle);
    // Entries cannot grow: a write that would cross the end is refused whole, not cut. At position
    // 8 of 10, 2 bytes fit and 3 return 0. The sum is 64-bit, so it does not overflow.
    if (length <= 0 || e.at + length > sizeOf(e)) {
        return 0;
    }
    if (e.writes || archiveFlaw == kCode0Writes) {
        std::memcpy(e.bytes->data() + e.at, data, static_cast<std::size_t>(length));
        e.at += length;
        return e.writes ? length : 0;
    }
    return 0;
}

std::int32_t ZEL_CALL entryTell(void *handle) {
    const std::int64_t at = entryOf(handle).at;
    if (archiveFlaw == kTellWraps) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(at));
    }
    // Repeated relative seeks can pass the 32-bit range, for instance to 2147483647 and then 1
    // further. Such a position is kept in full but answered with -1.
    return at > INT32_MAX ? -1 : static_cast<std::int32_t>(at);
}

std::int32_t ZEL_CALL entrySeek(void *handle, std::int32_t offset, std::int32_t origin) {
    Entry &e = entryOf(handle);
    const std::int64_t bases[3] = {0, e.at, sizeOf(e)};
    if (origin < 0 || origin > 2) {
        return -1;
    }
    const std::int64_t target = bases[origin] + offset;
    // The sound rule judges the resulting position, whatever the origin. For size 10, SEEK_END
    // with -20 gives -10 and is refused; under kOnlySetNegative it passes and is moved to 0 below.
    // A refused seek leaves both position and end flag as they were.
    const bool refused = archiveFlaw == kOnlySetNegative ? origin == SEEK_SET && offset < 0 : target < 0;
    if (refused) {
        return -1;
    }
    e.at = target < 0 ? 0 : target; // the flawed form lands somewhere, and says it worked
    e.atEnd = false;
    return 0;
}

std::int32_t ZEL_CALL entryEof(void *handle) {
    return entryOf(handle).atEnd ? 1 : 0;
}

zelStub *ZEL_CALL archiveCreate(const char *path, std::int32_t mode) {
    const bool writing = writes(mode);
    // Comes before the lookup below because this flaw must also act on names that do not exist.
    // The new entry gets its slack at once, so sizeOf gives 0 for it.
    if (writing && archiveFlaw == kRefusedYetCreates) {
        std::vector<char> &entry = archive[path]; // the lookup that leaves an entry behind
        if (entry.empty()) {
            entry.resize(kSlack);
        }
        return nullptr;
    }
    // find() adds nothing, so opening a missing name leaves the archive unchanged.
    const auto found = archive.find(path);
    if (found == archive.end()) {
        return nullptr;
    }
    if (writing && archiveFlaw == kEmptiesThenRefuses) {
        found->second.assign(kSlack, '\0');
        return nullptr;
    }
    if (writing && archiveFlaw != kOpensForWriting) {
        return nullptr;
    }
    auto *e = new Entry{{entryRead, entryWrite, entryTell, entrySeek, entryEof, nullptr}, &found->second, 0, false, writing};
    // Set after construction, when the address is known; the entry functions and archiveDelete get
    // back to the Entry through it.
    e->stub.handle = e;
    return &e->stub;
}

void ZEL_CALL archiveDelete(zelStub *stub) {
    delete static_cast<Entry *>(stub->handle);
}

// Supplying a name again replaces its bytes. assign() first drops the old contents, slack
// included, and resize() then appends zeroed slack: 5 bytes make a vector of 69.
void archiveSupply(const std::string &path, const std::string &bytes) {
    std::vector<char> &entry = archive[path];
    entry.assign(bytes.begin(), bytes.end());
    entry.resize(bytes.size() + kSlack);
}

// Destroys the vectors that open entries point to, so the stubs must be deleted first. The chosen
// flaw is left set; each archive suite's own hook sets it again.
void forgetArchive() {
    archive.clear();
}

#define ZEL_ARCHIVE_FLAW(flaw)                                                                            \
    void setUp##flaw() {                                                                                  \
        archiveFlaw = k##flaw;                                                                            \
    }
ZEL_ARCHIVE_FLAW(ArchiveNone)
ZEL_ARCHIVE_FLAW(UnsignedLeft)
ZEL_ARCHIVE_FLAW(OnlySetNegative)
ZEL_ARCHIVE_FLAW(TellWraps)
ZEL_ARCHIVE_FLAW(Code0Writes)
ZEL_ARCHIVE_FLAW(RefusedYetCreates)
ZEL_ARCHIVE_FLAW(OpensForWriting)
ZEL_ARCHIVE_FLAW(EmptiesThenRefuses)

} // namespace

// Goes through the same wrapper with no flaw chosen, which shows that the wrapping alone breaks no
// rule.
ZEL_STUB_CONTRACT(Unbroken, createNone, unwrap);
ZEL_STUB_CONTRACT(StickyEof, createStickyEof, unwrap);
ZEL_STUB_CONTRACT(TellAfterWriteOffByOne, createTellAfterWriteOffByOne, unwrap);
ZEL_STUB_CONTRACT(ReadsPastTheEnd, createReadsPastTheEnd, unwrap);
ZEL_STUB_CONTRACT(WriteUnderReports, createWriteUnderReports, unwrap);
ZEL_STUB_CONTRACT(SeekReturnsPosition, createSeekReturnsPosition, unwrap);
ZEL_STUB_CONTRACT(EofAtTheEnd, createEofAtTheEnd, unwrap);
ZEL_STUB_CONTRACT(OneWrongByte, createOneWrongByte, unwrap);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ReadOnlyUnbroken, createReadOnly, unwrap, supply, nullptr, memfsClear);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ReadOnlyYetWrites, createReadOnlyYetWrites, unwrap, supply, nullptr,
                                       memfsClear);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ReadOnlyEofAtOpen, createReadOnlyEofAtOpen, unwrap, supply, nullptr,
                                       memfsClear);
// The archive suites share one create and one delete function; only the set-up hook tells them
// apart.
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveUnbroken, archiveCreate, archiveDelete, archiveSupply, setUpArchiveNone,
                                       forgetArchive);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveUnsignedLeft, archiveCreate, archiveDelete, archiveSupply,
                                       setUpUnsignedLeft, forgetArchive);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveOnlySetNegative, archiveCreate, archiveDelete, archiveSupply,
                                       setUpOnlySetNegative, forgetArchive);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveTellWraps, archiveCreate, archiveDelete, archiveSupply, setUpTellWraps,
                                       forgetArchive);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveCode0Writes, archiveCreate, archiveDelete, archiveSupply,
                                       setUpCode0Writes, forgetArchive);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveRefusedYetCreates, archiveCreate, archiveDelete, archiveSupply,
                                       setUpRefusedYetCreates, forgetArchive);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveOpensForWriting, archiveCreate, archiveDelete, archiveSupply,
                                       setUpOpensForWriting, forgetArchive);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ArchiveEmptiesThenRefuses, archiveCreate, archiveDelete, archiveSupply,
                                       setUpEmptiesThenRefuses, forgetArchive);
