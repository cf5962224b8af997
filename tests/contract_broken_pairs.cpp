// Pairs with one flaw each, wrapped around the standard pair (writable) or
// the in-memory pair (read-only), for the proof that the conformance kit
// catches them: each flawed suite must fail with its rule named first and
// its output short, each unbroken wrapper pass (tests/CMakeLists.txt).
#include <zelIOStub/memfs.h>
#include <zelIOStubContract.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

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

struct Wrapped {
    zelStub *inner;
    zelDeleteStubFn innerDelete;
    Flaw flaw;
    bool sawEof;
    bool wrote;
    bool read;
    std::int64_t written;
};

Wrapped *wrapped(void *handle) {
    return static_cast<Wrapped *>(handle);
}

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
    if (w->flaw == kOneWrongByte && length > 0 && w->written <= 40000 && 40000 < w->written + length) {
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
    return w->flaw == kTellAfterWriteOffByOne && w->wrote ? at + 1 : at;
}

std::int32_t ZEL_CALL flawedSeek(void *handle, std::int32_t offset, std::int32_t origin) {
    Wrapped *w = wrapped(handle);
    const std::int32_t result = w->inner->seek(w->inner->handle, offset, origin);
    if (w->flaw == kSeekReturnsPosition && result == 0) {
        return w->inner->tell(w->inner->handle);
    }
    return result;
}

std::int32_t ZEL_CALL flawedEof(void *handle) {
    Wrapped *w = wrapped(handle);
    const std::int32_t eof = w->inner->eof(w->inner->handle);
    w->sawEof = w->sawEof || eof != 0;
    switch (w->flaw) {
    case kStickyEof:
        return w->sawEof ? 1 : eof;
    case kEofAtTheEnd: {
        const std::int32_t at = w->inner->tell(w->inner->handle);
        w->inner->seek(w->inner->handle, 0, SEEK_END);
        const std::int32_t end = w->inner->tell(w->inner->handle);
        w->inner->seek(w->inner->handle, at, SEEK_SET);
        return at == end ? 1 : 0;
    }
    case kReadOnlyEofAtOpen:
        return w->read ? eof : 1;
    default:
        return eof;
    }
}

bool writes(std::int32_t mode) {
    const std::uint32_t code = static_cast<std::uint32_t>(mode) & 7u;
    return code >= 1 && code <= 5;
}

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

} // namespace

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
