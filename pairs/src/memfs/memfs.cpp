// In-memory file system. One file's bytes are shared by every stub open on
// it, as one file on disk is shared by its streams, and each file has a lock
// of its own, held for each call on its bytes, so every mix of calls is
// race-free; a stub's own position is its own, and like a stream's is not
// for two threads at once. The table of names has one lock, always taken
// before a file's. Nothing may throw out of a C function.
#include <zelIOStub/memfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../common/shared.h" // SpinLock

namespace {

struct Mode {
    bool read;
    bool write;
    bool create;
    bool truncate;
    bool append;
};

// Same reading of the code's low three bits as the standard pair.
constexpr Mode kModes[8] = {
    {true, false, false, false, false}, // rb
    {false, true, true, true, false},   // wb
    {false, true, true, false, true},   // ab
    {true, true, false, false, false},  // rb+
    {true, true, true, true, false},    // wb+
    {true, true, true, false, true},    // ab+
    {true, false, false, false, false}, // rb
    {true, false, false, false, false}, // rb
};

using Bytes = std::vector<unsigned char>;

// A file's lock is held only while bytes are copied in or out.
using FileLock = zelpairs::SpinLock;

struct File {
    FileLock lock;
    Bytes bytes;
};

struct OpenFile {
    std::shared_ptr<File> data;
    Mode mode{};
    std::int64_t position = 0;
    bool atEnd = false;
    zelStub stub{}; // handed to the host; its handle points at the whole object
};

std::mutex filesLock;
// Moved (under filesLock) by every call that may make, remove or rename a
// name; read without it.
std::atomic<std::uint64_t> generation{1};
// A name is looked up as the host's C string, measured once: no copy into a
// std::string, no strlen at every node.
struct NameRef {
    const char *data;
    std::size_t size;
};

NameRef nameOf(const char *name) {
    return {name, std::strlen(name)};
}

int compareNames(const char *a, std::size_t aSize, const char *b, std::size_t bSize) {
    const int bytes = std::memcmp(a, b, std::min(aSize, bSize));
    return bytes != 0 ? bytes : (aSize < bSize ? -1 : aSize > bSize ? 1 : 0);
}

struct NameLess {
    using is_transparent = void;
    bool operator()(const std::string &a, const std::string &b) const { return a < b; }
    bool operator()(const std::string &a, NameRef b) const {
        return compareNames(a.data(), a.size(), b.data, b.size) < 0;
    }
    bool operator()(NameRef a, const std::string &b) const {
        return compareNames(a.data, a.size, b.data(), b.size()) < 0;
    }
};

std::map<std::string, std::shared_ptr<File>, NameLess> files;
// Folders made by memfsMakeFolder (the others are implied by names beneath).
std::set<std::string, NameLess> folders;

// Everything below: with filesLock held.

// A folder's name as kept: without trailing '/'.
std::string folderKey(const char *name) {
    std::string key(name);
    while (!key.empty() && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

bool startsWith(const std::string &name, const std::string &prefix) {
    return name.compare(0, prefix.size(), prefix) == 0;
}

// Whether a file or a made folder lies beneath key ("" : anything).
bool anythingBeneath(const std::string &key) {
    const std::string prefix = key.empty() ? std::string() : key + "/";
    const auto fileAt = files.lower_bound(prefix);
    const auto folderAt = folders.lower_bound(prefix);
    return (fileAt != files.end() && startsWith(fileAt->first, prefix)) ||
           (folderAt != folders.end() && startsWith(*folderAt, prefix));
}

bool isFolder(const std::string &key) {
    return key.empty() || folders.count(key) != 0 || anythingBeneath(key);
}

// Whether a folder above key (not key itself) is a file: each prefix
// looked up in place, no copy of it.
bool fileAbove(const std::string &key) {
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        if (files.find(NameRef{key.data(), slash}) != files.end()) {
            return true;
        }
    }
    return false;
}

// Names past the bound are refused by every call alike.
bool tooLong(const char *name) {
    return name != nullptr && std::strlen(name) > MEMFS_NAME_MAX;
}

const std::string &keyOf(const std::pair<const std::string, std::shared_ptr<File>> &entry) {
    return entry.first;
}
const std::string &keyOf(const std::string &entry) {
    return entry;
}

struct Listed {
    std::string name;
    bool folder;
    std::int64_t size;
};

// The names directly in the folder with this prefix ("" or "key/"), from
// a table of names (files, or made folders), each folder once.
template <typename Table, typename Add>
void childrenOf(const Table &table, const std::string &prefix, Add add) {
    auto at = table.lower_bound(prefix);
    while (at != table.end()) {
        const std::string &name = keyOf(*at);
        if (!startsWith(name, prefix)) {
            break;
        }
        const std::size_t slash = name.find('/', prefix.size());
        if (slash == std::string::npos) {
            add(at, name.substr(prefix.size()), false);
            ++at;
            continue;
        }
        // Past every name beneath this child: '0' follows '/'.
        const std::string child = name.substr(prefix.size(), slash - prefix.size());
        add(at, child, true);
        at = table.lower_bound(name.substr(0, slash) + "0");
    }
}

OpenFile &file(void *handle) {
    return *static_cast<OpenFile *>(handle);
}

std::int32_t ZEL_CALL memRead(void *handle, void *buffer, std::int32_t length) {
    OpenFile &f = file(handle);
    if (length <= 0 || !f.mode.read) {
        return 0;
    }
    std::int64_t count = 0;
    {
        std::lock_guard<FileLock> guard(f.data->lock);
        const Bytes &bytes = f.data->bytes;
        const auto size = static_cast<std::int64_t>(bytes.size());
        const std::int64_t available = std::max<std::int64_t>(0, size - f.position);
        count = std::min<std::int64_t>(length, available);
        if (count > 0) {
            std::memcpy(buffer, bytes.data() + f.position, static_cast<std::size_t>(count));
        }
    }
    f.position += count;
    if (count < length) {
        f.atEnd = true;
    }
    return static_cast<std::int32_t>(count);
}

std::int32_t ZEL_CALL memWrite(void *handle, const void *data, std::int32_t length) {
    OpenFile &f = file(handle);
    if (length <= 0 || !f.mode.write) {
        return 0;
    }
    std::lock_guard<FileLock> guard(f.data->lock);
    Bytes &bytes = f.data->bytes;
    if (f.mode.append) {
        f.position = static_cast<std::int64_t>(bytes.size());
    }
    if (static_cast<std::uint64_t>(f.position) + static_cast<std::uint64_t>(length) > bytes.max_size()) {
        errno = EFBIG;
        return 0;
    }
    const auto start = static_cast<std::size_t>(f.position);
    const auto count = static_cast<std::size_t>(length);
    try {
        if (bytes.size() < start + count) {
            bytes.resize(start + count); // a gap left by a seek past the end reads as zeros
        }
    } catch (const std::exception &) {
        errno = ENOMEM; // a short count, as a full disk gives
        return 0;
    }
    std::memcpy(bytes.data() + start, data, count);
    f.position += length;
    return length;
}

std::int32_t ZEL_CALL memTell(void *handle) {
    const std::int64_t position = file(handle).position;
    if (position > INT32_MAX) {
        errno = EOVERFLOW; // as the standard pair answers
        return -1;
    }
    return static_cast<std::int32_t>(position);
}

std::int32_t ZEL_CALL memSeek(void *handle, std::int32_t offset, std::int32_t origin) {
    OpenFile &f = file(handle);
    std::int64_t base = 0;
    switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f.position; break;
    case SEEK_END: {
        std::lock_guard<FileLock> guard(f.data->lock);
        base = static_cast<std::int64_t>(f.data->bytes.size());
        break;
    }
    default: errno = EINVAL; return -1;
    }
    if (base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    f.position = base + offset;
    f.atEnd = false;
    return 0;
}

std::int32_t ZEL_CALL memEof(void *handle) {
    return file(handle).atEnd ? 1 : 0;
}

} // namespace

extern "C" zelStub *ZEL_CALL memfsStubCreate(const char *path, std::int32_t code) {
    if (tooLong(path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    try {
        const Mode mode = kModes[static_cast<std::uint32_t>(code) & 7u];
        auto open = std::make_unique<OpenFile>();
        {
            std::lock_guard<std::mutex> guard(filesLock);
            auto found = files.find(nameOf(path));
            if (found == files.end()) {
                if (!mode.create) {
                    errno = ENOENT;
                    return nullptr;
                }
                found = files.emplace(path, std::make_shared<File>()).first;
                generation.fetch_add(1, std::memory_order_release);
            } else if (mode.truncate) {
                std::lock_guard<FileLock> fileGuard(found->second->lock);
                found->second->bytes.clear();
            }
            open->data = found->second;
        }
        open->mode = mode;
        if (mode.append && !mode.read) {
            // Where a write will land, as the standard pair's code 2 says.
            std::lock_guard<FileLock> fileGuard(open->data->lock);
            open->position = static_cast<std::int64_t>(open->data->bytes.size());
        }
        open->stub.read = memRead;
        open->stub.write = memWrite;
        open->stub.tell = memTell;
        open->stub.seek = memSeek;
        open->stub.eof = memEof;
        open->stub.handle = open.get();
        return &open.release()->stub;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" void ZEL_CALL memfsStubDelete(zelStub *stub) {
    if (stub != nullptr) {
        delete &file(stub->handle);
    }
}

extern "C" int ZEL_CALL memfsPut(const char *name, const void *bytes, std::int32_t size) {
    if (tooLong(name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (name == nullptr || *name == '\0' || size < 0 || (bytes == nullptr && size > 0)) {
        errno = EINVAL;
        return -1;
    }
    try {
        const auto *first = static_cast<const unsigned char *>(bytes);
        auto fresh = std::make_shared<File>();
        fresh->bytes.assign(first, first + size);
        std::lock_guard<std::mutex> guard(filesLock);
        generation.fetch_add(1, std::memory_order_release);
        files[name] = std::move(fresh);
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

extern "C" std::int32_t ZEL_CALL memfsGet(const char *name, void *buffer, std::int32_t capacity) {
    if (tooLong(name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::shared_ptr<File> data;
    try {
        std::lock_guard<std::mutex> guard(filesLock);
        const auto found = name == nullptr ? files.end() : files.find(nameOf(name));
        if (found != files.end()) {
            data = found->second;
        }
    } catch (...) {
        errno = ENOMEM; // the name's copy as a key
        return -1;
    }
    if (data == nullptr) {
        errno = ENOENT;
        return -1;
    }
    // Under the file's own lock: a stub may be writing it meanwhile.
    std::lock_guard<FileLock> guard(data->lock);
    const Bytes &bytes = data->bytes;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    const auto size = static_cast<std::int32_t>(bytes.size());
    const std::int32_t count = std::min(size, std::max<std::int32_t>(capacity, 0));
    if (count > 0) {
        std::memcpy(buffer, bytes.data(), static_cast<std::size_t>(count));
    }
    return size;
}

extern "C" int ZEL_CALL memfsRemove(const char *name) {
    if (tooLong(name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    try {
        std::lock_guard<std::mutex> guard(filesLock);
        generation.fetch_add(1, std::memory_order_release);
        if (name != nullptr && files.erase(name) == 1) {
            return 0;
        }
        if (name != nullptr) {
            const std::string key = folderKey(name);
            if (!key.empty() && isFolder(key)) {
                if (anythingBeneath(key)) {
                    errno = ENOTEMPTY;
                    return -1;
                }
                folders.erase(key);
                return 0;
            }
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    errno = ENOENT;
    return -1;
}

extern "C" std::uint64_t ZEL_CALL memfsGeneration(void) {
    return generation.load(std::memory_order_acquire);
}

extern "C" void ZEL_CALL memfsClear(void) {
    std::lock_guard<std::mutex> guard(filesLock);
    generation.fetch_add(1, std::memory_order_release);
    files.clear();
    folders.clear();
}

extern "C" int ZEL_CALL memfsList(const char *folder, memfsListFn fn, void *context) {
    if (tooLong(folder)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (folder == nullptr || fn == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::vector<Listed> listed;
    try {
        std::lock_guard<std::mutex> guard(filesLock);
        const std::string key = folderKey(folder);
        if (!key.empty() && files.count(key) != 0) {
            errno = ENOTDIR;
            return -1;
        }
        if (!isFolder(key)) {
            errno = ENOENT;
            return -1;
        }
        const std::string prefix = key.empty() ? std::string() : key + "/";
        childrenOf(files, prefix, [&](decltype(files)::const_iterator at, std::string name, bool beneath) {
            std::int64_t size = 0;
            if (!beneath) {
                std::lock_guard<FileLock> fileGuard(at->second->lock);
                size = static_cast<std::int64_t>(at->second->bytes.size());
            }
            listed.push_back({std::move(name), beneath, size});
        });
        childrenOf(folders, prefix, [&](decltype(folders)::const_iterator, std::string name, bool) {
            listed.push_back({std::move(name), true, 0});
        });
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    // In name order, each once; a file before a folder of its name.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
        return a.name != b.name ? a.name < b.name : (!a.folder && b.folder);
    });
    const std::string *last = nullptr;
    for (const Listed &entry : listed) {
        if (entry.name.empty() || (last != nullptr && *last == entry.name)) {
            continue;
        }
        last = &entry.name;
        if (fn(context, entry.name.c_str(), entry.folder ? 1 : 0, entry.size) != 0) {
            break;
        }
    }
    return 0;
}

extern "C" int ZEL_CALL memfsStat(const char *name, std::int32_t *isFolder, std::int64_t *size) {
    if (tooLong(name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::lock_guard<std::mutex> guard(filesLock);
        const auto found = files.find(nameOf(name));
        if (found != files.end()) {
            std::lock_guard<FileLock> fileGuard(found->second->lock);
            if (isFolder != nullptr) {
                *isFolder = 0;
            }
            if (size != nullptr) {
                *size = static_cast<std::int64_t>(found->second->bytes.size());
            }
            return 0;
        }
        if (::isFolder(folderKey(name))) {
            if (isFolder != nullptr) {
                *isFolder = 1;
            }
            if (size != nullptr) {
                *size = 0;
            }
            return 0;
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    errno = ENOENT;
    return -1;
}

extern "C" int ZEL_CALL memfsMakeFolder(const char *name) {
    if (tooLong(name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::lock_guard<std::mutex> guard(filesLock);
        generation.fetch_add(1, std::memory_order_release);
        const std::string key = folderKey(name);
        if (key.empty()) {
            return 0;
        }
        if (files.count(key) != 0 || fileAbove(key)) {
            errno = EEXIST;
            return -1;
        }
        folders.insert(key); // those above are implied by it
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

namespace {

// A folder and all beneath it under another name; the caller has checked
// the names. Nothing changes if it throws.
void moveFolder(const std::string &from, const std::string &to) {
    const std::string prefix = from + "/";
    std::vector<std::pair<std::string, std::shared_ptr<File>>> moved;
    std::vector<std::string> movedFolders;
    for (auto at = files.lower_bound(prefix); at != files.end() && startsWith(at->first, prefix); ++at) {
        moved.emplace_back(to + at->first.substr(from.size()), at->second);
    }
    for (auto at = folders.lower_bound(prefix); at != folders.end() && startsWith(*at, prefix); ++at) {
        movedFolders.push_back(to + at->substr(from.size()));
    }
    std::vector<std::string> added;
    // Room first: a record of what was added that could not grow would
    // leave a copy under the new name when the rest is undone.
    added.reserve(moved.size() + movedFolders.size() + 1);
    try {
        for (auto &entry : moved) {
            files.emplace(entry.first, entry.second);
            added.push_back(entry.first);
        }
        for (const std::string &folder : movedFolders) {
            if (folders.insert(folder).second) {
                added.push_back(folder + "/");
            }
        }
        if (folders.insert(to).second) {
            added.push_back(to + "/");
        }
    } catch (...) {
        for (const std::string &name : added) {
            if (name.back() == '/') {
                folders.erase(name.substr(0, name.size() - 1));
            } else {
                files.erase(name);
            }
        }
        throw;
    }
    files.erase(files.lower_bound(prefix), files.lower_bound(from + "0"));
    folders.erase(folders.lower_bound(prefix), folders.lower_bound(from + "0"));
    folders.erase(from);
}

} // namespace

extern "C" int ZEL_CALL memfsRename(const char *from, const char *to) {
    if (tooLong(from) || tooLong(to)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') {
        errno = EINVAL;
        return -1;
    }
    try {
        std::lock_guard<std::mutex> guard(filesLock);
        generation.fetch_add(1, std::memory_order_release);
        const auto source = files.find(nameOf(from));
        const std::string target = folderKey(to);
        if (source != files.end()) {
            if (source->first == to) {
                return 0;
            }
            if (target.empty() || (files.count(to) == 0 && isFolder(target))) {
                errno = EISDIR;
                return -1;
            }
            if (fileAbove(to) || target != to) {
                errno = ENOTDIR;
                return -1;
            }
            const std::shared_ptr<File> data = source->second;
            files[to] = data; // may throw: nothing has changed yet
            files.erase(source);
            return 0;
        }
        const std::string origin = folderKey(from);
        if (origin.empty() || !isFolder(origin)) {
            errno = origin.empty() ? EINVAL : ENOENT;
            return -1;
        }
        if (target == origin) {
            return 0;
        }
        if (target.empty() || startsWith(target, origin + "/")) {
            errno = EINVAL;
            return -1;
        }
        if (files.count(target) != 0 || fileAbove(target)) {
            errno = ENOTDIR;
            return -1;
        }
        if (anythingBeneath(target)) {
            errno = ENOTEMPTY;
            return -1;
        }
        moveFolder(origin, target);
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

extern "C" int ZEL_CALL memfsTruncate(const char *name, std::int64_t size) {
    if (tooLong(name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (name == nullptr || size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (size > INT32_MAX) {
        errno = EFBIG;
        return -1;
    }
    std::shared_ptr<File> data;
    try {
        std::lock_guard<std::mutex> guard(filesLock);
        const auto found = files.find(nameOf(name));
        if (found == files.end()) {
            errno = isFolder(folderKey(name)) ? EISDIR : ENOENT;
            return -1;
        }
        data = found->second;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    try {
        std::lock_guard<FileLock> guard(data->lock);
        data->bytes.resize(static_cast<std::size_t>(size));
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}
