// Pairs with one flaw each, wrapped around the standard pair, for the proof
// that the conformance kit catches them (see tests/CMakeLists.txt: each
// flawed suite must fail with its rule named, the unbroken wrapper pass).
#include <zelIOStubContract.h>

#include <cstdint>
#include <cstdlib>

namespace {

enum Flaw { kNone, kStickyEof, kTellAfterWriteOffByOne, kReadsPastTheEnd, kWriteUnderReports };

struct Wrapped {
    zelStub *inner;
    Flaw flaw;
    bool sawEof;
    bool wrote;
};

Wrapped *wrapped(void *handle) {
    return static_cast<Wrapped *>(handle);
}

std::int32_t ZEL_CALL flawedRead(void *handle, void *buffer, std::int32_t length) {
    Wrapped *w = wrapped(handle);
    const std::int32_t got = w->inner->read(w->inner->handle, buffer, length);
    if (w->flaw == kReadsPastTheEnd && got < length) {
        return got + 1;
    }
    return got;
}

std::int32_t ZEL_CALL flawedWrite(void *handle, const void *data, std::int32_t length) {
    Wrapped *w = wrapped(handle);
    const std::int32_t put = w->inner->write(w->inner->handle, data, length);
    w->wrote = w->wrote || put > 0;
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
    return w->inner->seek(w->inner->handle, offset, origin);
}

std::int32_t ZEL_CALL flawedEof(void *handle) {
    Wrapped *w = wrapped(handle);
    const std::int32_t eof = w->inner->eof(w->inner->handle);
    w->sawEof = w->sawEof || eof != 0;
    return w->flaw == kStickyEof && w->sawEof ? 1 : eof;
}

zelStub *wrap(const char *path, std::int32_t mode, Flaw flaw) {
    zelStub *inner = cfileStubCreate(path, mode);
    if (inner == nullptr) {
        return nullptr;
    }
    auto *w = static_cast<Wrapped *>(std::calloc(1, sizeof(Wrapped)));
    auto *outer = static_cast<zelStub *>(std::calloc(1, sizeof(zelStub)));
    if (w == nullptr || outer == nullptr) {
        std::abort();
    }
    *w = Wrapped{inner, flaw, false, false};
    *outer = zelStub{flawedRead, flawedWrite, flawedTell, flawedSeek, flawedEof, w};
    return outer;
}

void ZEL_CALL unwrap(zelStub *outer) {
    if (outer == nullptr) {
        return;
    }
    cfileStubDelete(wrapped(outer->handle)->inner);
    std::free(outer->handle);
    std::free(outer);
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

} // namespace

ZEL_STUB_CONTRACT(Unbroken, createNone, unwrap);
ZEL_STUB_CONTRACT(StickyEof, createStickyEof, unwrap);
ZEL_STUB_CONTRACT(TellAfterWriteOffByOne, createTellAfterWriteOffByOne, unwrap);
ZEL_STUB_CONTRACT(ReadsPastTheEnd, createReadsPastTheEnd, unwrap);
ZEL_STUB_CONTRACT(WriteUnderReports, createWriteUnderReports, unwrap);
