// The zip pair's parts on hostile bytes: the input is an archive. Its
// directory is read; every entry the directory lists is located and read,
// whole in reads of changing sizes and then at offsets taken from the input,
// by each inflater the build has (zlib's, and ISA-L's where found). On a
// stream zlib inflates whole they must agree on every byte and every read;
// on one it refuses, ISA-L, which takes incomplete code sets that zlib
// refuses, may serve more of it, but never other bytes, and never all of it
// unless they are what the entry's CRC says.
// Nothing may read outside the input (ASan), no read may return more than
// asked or than the entry holds, and an entry read to its end without a
// fault must be exactly what its CRC says.
#include "../pairs/src/zipfs/parts.h"

#include <zelIOStub/memfs.h>
#include <zelIOStub/zipfs.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void broken(const char *what, unsigned long long a, unsigned long long b) {
    std::fprintf(stderr, "%s: %llu, %llu\n", what, a, b);
    std::abort();
}

// Read budget per entry: a hostile entry may declare up to 1032 bytes per
// stored byte, which is what the pair allows; the fuzzer keeps moving.
constexpr uint64_t kMostRead = 4u << 20;

// The input as the archive; asking for a byte outside it is the bug.
class Strict final : public zipfs::Source {
public:
    Strict(const uint8_t *data, size_t size) : memory_(data, size), size_(size) {}
    bool readAt(uint64_t offset, void *buffer, size_t length) override {
        if (offset > size_ || length > size_ - offset) {
            broken("read outside the archive", offset, length);
        }
        return memory_.readAt(offset, buffer, length);
    }
    uint64_t length() const override { return size_; }

private:
    zipfs::MemorySource memory_;
    size_t size_;
};

struct Reading {
    std::vector<unsigned char> bytes; // read in order
    std::vector<int> reads;           // each read's length and cause, in order, then at offsets
    bool whole = false;               // read in order to the end without a fault
    std::vector<unsigned char> atOffsets;
};

// Reads an entry whole in reads of changing sizes and then at offsets taken
// from the input, keeping every byte and every read's length and cause.
void readEntry(zipfs::Source &source, const zipfs::Entry &entry, uint64_t at, zipfs::Inflate kind,
               const uint8_t *data, size_t size, size_t &steer, Reading &reading) {
    std::vector<unsigned char> &bytes = reading.bytes;
    std::vector<int> &causes = reading.reads;
    zipfs::Reader reader(source, entry, at, nullptr, kind);
    std::vector<unsigned char> buffer(70000);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    int cause = 0;
    while (total < kMostRead) {
        const size_t want = 1 + (data[steer++ % size] * 331u) % buffer.size();
        const size_t got = reader.read(total, buffer.data(), want, cause);
        if (got > want || total + got > entry.size) {
            broken("read more than asked or than the entry holds", got, want);
        }
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        causes.push_back(static_cast<int>(got));
        causes.push_back(cause);
        total += got;
        if (got < want) {
            break;
        }
    }
    if (cause == 0 && total == entry.size && crc != entry.crc) {
        broken("an entry read to its end without a fault does not match its CRC", crc, entry.crc);
    }
    reading.whole = cause == 0 && total == entry.size;
    for (int k = 0; k < 4 && entry.size > 0; ++k) {
        const uint64_t high = data[steer++ % size];
        const uint64_t low = data[steer++ % size];
        const uint64_t offset = (high << 16 | low << 8) % (entry.size < kMostRead ? entry.size : kMostRead);
        cause = 0;
        const size_t got = reader.read(offset, buffer.data(), 5000, cause);
        if (got > 5000 || offset + got > entry.size) {
            broken("a read at an offset ran past the entry", offset + got, entry.size);
        }
        reading.atOffsets.insert(reading.atOffsets.end(), buffer.begin(),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(got));
        causes.push_back(static_cast<int>(got));
        causes.push_back(cause);
    }
    if (reader.indexBytes() > entry.size / 8 + 1) {
        broken("the index outgrew an eighth of the entry", reader.indexBytes(), entry.size);
    }
}

// The listings down from folder, in the mounts (archive null) or in one
// archive: every name listed is one component, and stats and opens (a
// file) or lists (a folder) as listed. At most budget names are looked at.
void listingsAgree(zipfsArchive *archive, const std::string &folder, int &budget) {
    struct Seen {
        std::string name;
        bool folder;
        int64_t size;
    };
    std::vector<Seen> seen;
    const zipfsListFn collect = [](void *context, const char *name, int32_t isFolder, int64_t bytes) -> int {
        static_cast<std::vector<Seen> *>(context)->push_back({name, isFolder != 0, bytes});
        return 0;
    };
    const int listed = archive != nullptr ? zipfsListArchive(archive, folder.c_str(), collect, &seen)
                                          : zipfsList(folder.c_str(), collect, &seen);
    if (listed != 0) {
        broken("a folder listed as one does not list", folder.size(), 0);
    }
    for (const Seen &entry : seen) {
        if (--budget < 0) {
            return;
        }
        if (entry.name.empty() || entry.name.find('/') != std::string::npos || entry.name == "." || entry.name == "..") {
            broken("a listed name is not one component", entry.name.size(), folder.size());
        }
        const std::string path = folder.empty() ? entry.name : folder + "/" + entry.name;
        int32_t isFolder = -1;
        int64_t bytes = -1;
        const int stat = archive != nullptr ? zipfsStatArchive(archive, path.c_str(), &isFolder, &bytes)
                                            : zipfsStat(path.c_str(), &isFolder, &bytes);
        if (stat != 0 || (isFolder != 0) != entry.folder || bytes != entry.size) {
            broken("a listed name stats otherwise", path.size(), static_cast<size_t>(stat));
        }
        if (entry.folder) {
            listingsAgree(archive, path, budget);
            continue;
        }
        errno = 0;
        zelStub *s = archive != nullptr ? zipfsOpenEntry(archive, path.c_str(), 0) : zipfsStubCreate(path.c_str(), 0);
        // A listed file may be one that never opens (encrypted, another
        // method, damaged): refused with a cause, never a folder's.
        if (s == nullptr && (errno == 0 || errno == ENOENT || errno == EISDIR || errno == ENOTDIR)) {
            broken("a listed file is not found", path.size(), static_cast<size_t>(errno));
        }
        zipfsStubDelete(s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Strict source(data, size);
    zipfs::Directory directory;
    if (zipfs::readDirectory(source, directory) != 0) {
        return 0;
    }
    for (const auto &name : directory.names) {
        if (name.second != zipfs::kFolder && static_cast<size_t>(name.second) >= directory.entries.size()) {
            broken("a name names no entry", static_cast<unsigned long long>(name.second), directory.entries.size());
        }
    }
    size_t steer = 0;
    for (size_t i = 0; i < directory.entries.size() && i < 8; ++i) {
        const zipfs::Entry &entry = directory.entries[i];
        uint64_t at = 0;
        if (zipfs::locateData(source, directory, entry, at) != 0) {
            continue;
        }
        if (at + entry.packed > size) {
            broken("located data outside the archive", at + entry.packed, size);
        }
        // Every inflater the build has reads the entry the same way and must
        // give the same bytes, stop at the same place with the same cause.
        Reading zlib;
        const size_t steerFrom = steer;
        for (const zipfs::Inflate kind : {zipfs::Inflate::Zlib, zipfs::Inflate::Isal}) {
            if (!zipfs::haveInflate(kind)) {
                continue;
            }
            steer = steerFrom;
            Reading reading;
            readEntry(source, entry, at, kind, data, size, steer, reading);
            if (kind == zipfs::Inflate::Zlib) {
                zlib = std::move(reading);
            } else if (zlib.whole) {
                if (reading.bytes != zlib.bytes || reading.reads != zlib.reads || reading.atOffsets != zlib.atOffsets) {
                    broken("the inflaters disagree on a sound stream: bytes", reading.bytes.size(), zlib.bytes.size());
                }
            } else if (reading.bytes.size() < zlib.bytes.size() ||
                       !std::equal(zlib.bytes.begin(), zlib.bytes.end(), reading.bytes.begin())) {
                broken("ISA-L served other bytes than zlib of a refused stream", reading.bytes.size(), zlib.bytes.size());
            }
        }
    }
    // The pair's own listing and status, over a mount and over the archive
    // opened alone, agree with its opens.
    memfsClear();
    if (size <= INT32_MAX && memfsPut("fuzz.zip", data, static_cast<int32_t>(size)) == 0) {
        if (zipfsMount("fuzz.zip", memfsStubCreate, memfsStubDelete, "mnt") == 0) {
            int budget = 64;
            listingsAgree(nullptr, "", budget);
            zipfsUnmountAll();
        }
        if (zipfsArchive *alone = zipfsOpen("fuzz.zip", memfsStubCreate, memfsStubDelete)) {
            int budget = 64;
            listingsAgree(alone, "", budget);
            zipfsClose(alone);
        }
    }
    memfsClear();
    return 0;
}
