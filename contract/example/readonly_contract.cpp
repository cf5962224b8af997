// A read-only pair as a host author writes one (an archive's entries, here
// held in memory), checked by the kit in one declaration and the function
// that supplies its files. Installed beside the kit as a model to start from.
#include <zelIOStubContract.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> entries;

struct Entry {
    const std::string *bytes;
    std::int64_t at;
    bool atEnd;
};

Entry &entry(void *handle) {
    return *static_cast<Entry *>(handle);
}

std::int32_t ZEL_CALL entryRead(void *handle, void *buffer, std::int32_t length) {
    Entry &e = entry(handle);
    if (length <= 0) {
        return 0;
    }
    const std::int64_t size = static_cast<std::int64_t>(e.bytes->size());
    const std::int64_t left = e.at < size ? size - e.at : 0;
    const std::int64_t count = left < length ? left : length;
    std::memcpy(buffer, e.bytes->data() + e.at, static_cast<std::size_t>(count));
    e.at += count;
    e.atEnd = count < length;
    return static_cast<std::int32_t>(count);
}

std::int32_t ZEL_CALL entryWrite(void *, const void *, std::int32_t) {
    return 0;
}

std::int32_t ZEL_CALL entryTell(void *handle) {
    const std::int64_t at = entry(handle).at;
    return at > INT32_MAX ? -1 : static_cast<std::int32_t>(at); // never a wrapped position
}

std::int32_t ZEL_CALL entrySeek(void *handle, std::int32_t offset, std::int32_t origin) {
    Entry &e = entry(handle);
    const std::int64_t bases[3] = {0, e.at, static_cast<std::int64_t>(e.bytes->size())};
    if (origin < 0 || origin > 2 || bases[origin] + offset < 0) {
        return -1;
    }
    e.at = bases[origin] + offset;
    e.atEnd = false;
    return 0;
}

std::int32_t ZEL_CALL entryEof(void *handle) {
    return entry(handle).atEnd ? 1 : 0;
}

struct Open {
    zelStub stub;
    Entry state;
};

zelStub *ZEL_CALL archiveCreate(const char *path, std::int32_t mode) {
    const std::uint32_t code = static_cast<std::uint32_t>(mode) & 7u;
    const auto found = entries.find(path == nullptr ? "" : path);
    if ((code >= 1 && code <= 5) || found == entries.end()) {
        return nullptr; // read-only: every code that writes opens nothing
    }
    Open *open = new Open{{entryRead, entryWrite, entryTell, entrySeek, entryEof, nullptr}, {&found->second, 0, false}};
    open->stub.handle = &open->state;
    return &open->stub;
}

void ZEL_CALL archiveDelete(zelStub *stub) {
    delete reinterpret_cast<Open *>(stub);
}

void addEntry(const std::string &path, const std::string &bytes) {
    entries[path] = bytes;
}

void forgetEntries() {
    entries.clear();
}

} // namespace

ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(Archive, archiveCreate, archiveDelete, addEntry, nullptr, forgetEntries);
