// Differential fuzzer: the in-memory pair against the standard pair. One
// open-mode code and a sequence of calls (memfsTruncate against truncate
// among them), run on an in-memory file and on a twin file on disk; every result, position, end-of-file and the files'
// final bytes must agree. The one rule of C streams both keep is applied to
// the calls: a switch between reading and writing goes through a seek.
#include <zelIOStub.h>
#include <zelIOStub/memfs.h>

#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Aborting is how a difference reaches the fuzzer: libFuzzer keeps the input that crashed the
// process. Callers with no two numbers to show, such as a comparison of bytes, pass 0 and 1 as
// fillers.
[[noreturn]] void mismatch(const char *what, long memory, long disk) {
    std::fprintf(stderr, "mismatch in %s: in memory %ld, on disk %ld\n", what, memory, disk);
    std::abort();
}

// Asks for the size with a null buffer first, then fetches into a string of that size. A negative
// size means there is no such file and gives "(none)", which keeps a missing file apart from an
// empty one.
std::string memoryBytes(const char *name) {
    const std::int32_t size = memfsGet(name, nullptr, 0);
    std::string bytes(size < 0 ? 0 : static_cast<std::size_t>(size), '\0');
    if (size > 0) {
        memfsGet(name, &bytes[0], size);
    }
    return size < 0 ? "(none)" : bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in{data, size};
    const Start start = readStart(in);
    const std::string onDisk = scratch() + "/twin";
    const char *inMemory = "twin";
    seed(onDisk, start.exists, start.initial);
    // In-memory files outlive a call of this function, so the last input's "twin" has to go before
    // this one is seeded.
    memfsClear();
    if (start.exists) {
        const std::string bytes = seedBytes(start.initial);
        memfsPut(inMemory, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }

    zelStub *mem = memfsStubCreate(inMemory, start.code);
    zelStub *disk = cfileStubCreate(onDisk.c_str(), start.code);
    if ((mem == nullptr) != (disk == nullptr)) {
        mismatch("create", mem != nullptr, disk != nullptr);
    }
    // Past the check above both creates agree, so one null speaks for both. A refused create must
    // also have left the in-memory file as it was seeded, or absent.
    if (mem == nullptr) {
        if (memoryBytes(inMemory) != (start.exists ? seedBytes(start.initial) : "(none)")) {
            mismatch("a refused create's file", 0, 1);
        }
        return 0;
    }

    const char *source = sourceBytes();
    // A length comes from a 16-bit signed value, at most 32767, so 1 << 15 bytes hold the longest
    // read.
    static std::vector<char> bufMem(1 << 15);
    static std::vector<char> bufDisk(1 << 15);
    enum { kNone, kReading, kWriting } last = kNone;
    // Call before each read or write. When the last transfer went the other way, both stubs seek
    // by 0 from where they are, which meets the stream rule without moving either; after an open
    // or a successful seek nothing is needed.
    const auto direction = [&](int now) {
        if (last != kNone && last != now) {
            if ((mem->seek(mem->handle, 0, SEEK_CUR) == 0) != (disk->seek(disk->handle, 0, SEEK_CUR) == 0)) {
                mismatch("seek between reading and writing", 0, 1);
            }
        }
        last = static_cast<decltype(last)>(now);
    };

    while (in.more()) {
        switch (in.u8() % 6) {
        case 5: { // truncate (in "rb+", which a reopen keeps): the twin closed, cut and reopened where it was
            // The mask keeps the length within 0 to 32767: -1 becomes 0xFFFF and then 32767. It is
            // drawn before the mode is checked, so the operation takes the same input in every
            // mode.
            const auto length = static_cast<std::int64_t>(static_cast<std::uint16_t>(in.i16()) & 0x7FFFu);
            if (start.mode != 3) {
                break;
            }
            const std::int32_t at = mem->tell(mem->handle);
            // Seeking to where it already stands clears the in-memory stub's end-of-file state, to
            // match the twin, which starts afresh when reopened.
            if (mem->seek(mem->handle, at, SEEK_SET) != 0 || disk->tell(disk->handle) != at) {
                mismatch("position before truncating", at, disk->tell(disk->handle));
            }
            // Closing first writes out what the stream still buffers; flushed after the cut, it
            // could grow the file again. The position may then lie past the new end, say 100 in a
            // file cut to 10, and seeking there must still succeed.
            cfileStubDelete(disk);
            const int a = memfsTruncate(inMemory, length);
            const int b = truncate(onDisk.c_str(), static_cast<off_t>(length));
            disk = cfileStubCreate(onDisk.c_str(), start.code);
            if (a != b || disk == nullptr || disk->seek(disk->handle, at, SEEK_SET) != 0) {
                mismatch("truncate", a, b);
            }
            last = kNone;
            break;
        }
        case 0: { // read
            const std::int16_t length = in.i16();
            direction(kReading);
            const std::int32_t a = mem->read(mem->handle, bufMem.data(), length);
            const std::int32_t b = disk->read(disk->handle, bufDisk.data(), length);
            if (a != b) {
                mismatch("read", a, b);
            }
            if (a > 0 && std::memcmp(bufMem.data(), bufDisk.data(), static_cast<std::size_t>(a)) != 0) {
                mismatch("read bytes", 0, 1);
            }
            break;
        }
        case 1: { // write
            const std::int16_t length = in.i16();
            direction(kWriting);
            const std::int32_t a = mem->write(mem->handle, source, length);
            const std::int32_t b = disk->write(disk->handle, source, length);
            if (a != b) {
                mismatch("write", a, b);
            }
            break;
        }
        case 2: { // seek
            const std::int16_t offset = in.i16();
            const int origin = in.u8() % 4; // 3 is no origin at all
            const std::int32_t a = mem->seek(mem->handle, offset, origin);
            const std::int32_t b = disk->seek(disk->handle, offset, origin);
            // Only success or failure is compared, not the two return values.
            if ((a == 0) != (b == 0)) {
                mismatch("seek", a, b);
            }
            // A failed seek does not count as the one between reading and writing, so the
            // direction is kept.
            if (a == 0) {
                last = kNone;
            }
            break;
        }
        case 3: { // tell
            const std::int32_t a = mem->tell(mem->handle);
            const std::int32_t b = disk->tell(disk->handle);
            if (a != b) {
                mismatch("tell", a, b);
            }
            break;
        }
        default: { // eof
            const bool a = mem->eof(mem->handle) != 0;
            const bool b = disk->eof(disk->handle) != 0;
            if (a != b) {
                mismatch("eof", a, b);
            }
            break;
        }
        }
    }
    // Both stubs are closed before the contents are compared, so that buffered writes have reached
    // the disk.
    memfsStubDelete(mem);
    cfileStubDelete(disk);
    if (memoryBytes(inMemory) != slurp(onDisk)) {
        mismatch("final contents", static_cast<long>(memoryBytes(inMemory).size()), static_cast<long>(slurp(onDisk).size()));
    }
    return 0;
}
