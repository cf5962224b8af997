// What the fuzzers share: a scratch folder for one fuzzer process, made on
// first use; the input read as a stream of fields; files made and read back
// with plain C streams.
#ifndef ZELIOSTUB_FUZZ_SCRATCH_H
#define ZELIOSTUB_FUZZ_SCRATCH_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Removes the folder and all in it.
inline void removeScratch(const std::string &dir) {
    nftw(
        dir.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return std::remove(path), 0; }, 8,
        FTW_DEPTH | FTW_PHYS);
}

// One folder per worker, in $TMPDIR (or /tmp): zelfuzz-<parent>-<n>, the
// first n whose lock file, zelfuzz-<parent>-<n>.lock beside it, this process
// can lock. libFuzzer's -fork starts worker after worker from one parent,
// and a worker that dies (a crash, a time-out) lets go of its lock, so the
// next one takes its folder over and empties it: never more folders than
// workers at once. The lock lies outside the folder, which the fuzzers
// empty as they please; at a normal exit the folder goes, and the lock file
// last, still locked, so no successor can take a folder still being
// removed.
inline const std::string &scratch() {
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        const std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelfuzz-" +
                                 std::to_string(static_cast<long>(getppid())) + "-";
        for (int n = 0; n < 1024; ++n) {
            const std::string candidate = base + std::to_string(n);
            const int lock = open((candidate + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0) {
                break;
            }
            if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
                close(lock);
                continue;
            }
            removeScratch(candidate); // a dead worker's
            if (mkdir(candidate.c_str(), 0700) != 0) {
                break;
            }
            static std::string taken;
            taken = candidate;
            std::atexit([] {
                removeScratch(taken);
                std::remove((taken + ".lock").c_str());
            });
            return candidate; // the lock stays held until the process ends
        }
        std::abort();
    }();
    return dir;
}

struct Input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t u8() { return at < size ? data[at++] : 0; }
    std::int16_t i16() {
        const auto lo = u8();
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (u8() << 8)));
    }
};

// What every run starts from: an open-mode code (the input's high bits kept,
// which must be ignored), whether the file exists, and its length.
struct Start {
    std::int32_t code;
    unsigned mode; // code & 7
    bool exists;
    std::size_t initial;
};

inline Start readStart(Input &in) {
    const std::uint8_t head = in.u8();
    Start start{static_cast<std::int32_t>((static_cast<std::uint32_t>(head) << 24) | head), head & 7u, false, 0};
    start.exists = (in.u8() & 1u) != 0;
    start.initial = in.u8();
    return start;
}

inline std::string slurp(const std::string &path) {
    std::string all;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            all.append(chunk, got);
        }
        std::fclose(f);
    }
    return all;
}

// The bytes a seeded file holds: "abc...z" repeated.
inline std::string seedBytes(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

// The file made anew: absent, or holding seedBytes(length).
inline void seed(const std::string &path, bool exists, std::size_t length) {
    std::remove(path.c_str());
    if (!exists) {
        return;
    }
    std::FILE *f = std::fopen(path.c_str(), "wb");
    const std::string bytes = seedBytes(length);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// What the writes write: the same bytes everywhere.
inline const char *sourceBytes() {
    static const std::string source = [] {
        std::string s(1 << 15, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<char>(i * 31 + 7);
        }
        return s;
    }();
    return source.data();
}

#endif
