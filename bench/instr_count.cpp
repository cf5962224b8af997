// Instruction counts per call, stub against raw C stream, for callgrind:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out zel_instr
//   callgrind_annotate --inclusive=yes --threshold=100 cg.out | grep loop
// Each loop is its own function, so its inclusive count divided by kCalls is
// the cost of one call; unlike timings, the counts repeat exactly.
#include <zelIOStub.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The open and close loops run a hundredth of this, 1000 rounds, so their counts need the smaller
// divisor printed at the end of main.
constexpr int kCalls = 100000;
// Shared by every loop as source and target, so no transfer size may exceed its 65536 bytes.
// Static storage starts it zeroed.
char buffer[1 << 16];

// Inlined into its caller, a loop would lose its own row in the profile. Names start with "loop"
// because the grep above selects on that.
#define ZEL_LOOP __attribute__((noinline)) void

// A short read rewinds and still counts as one of the kCalls. With the 4 MiB data file and n =
// 4096, 1024 reads reach the end and the 1025th gets nothing and seeks, about 97 times a run; at n
// = 1 or 16 the end is never reached.
template <std::int32_t n> ZEL_LOOP loopStubRead(zelStub *s) {
    for (int i = 0; i < kCalls; ++i) {
        if (s->read(s->handle, buffer, n) != n) {
            s->seek(s->handle, 0, SEEK_SET);
        }
    }
}
template <std::int32_t n> ZEL_LOOP loopRawRead(std::FILE *f) {
    for (int i = 0; i < kCalls; ++i) {
        if (std::fread(buffer, 1, static_cast<std::size_t>(n), f) != static_cast<std::size_t>(n)) {
            std::fseek(f, 0, SEEK_SET);
        }
    }
}
// The file grows throughout the loop: n = 4096 writes 409,600,000 bytes, which the temporary
// folder must have room for.
template <std::int32_t n> ZEL_LOOP loopStubWrite(zelStub *s) {
    for (int i = 0; i < kCalls; ++i) {
        s->write(s->handle, buffer, n);
    }
}
template <std::int32_t n> ZEL_LOOP loopRawWrite(std::FILE *f) {
    for (int i = 0; i < kCalls; ++i) {
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), f);
    }
}
ZEL_LOOP loopStubCreateDelete(const char *path) {
    for (int i = 0; i < kCalls / 100; ++i) {
        zelDeleteStub(zelCreateStub(path, 0));
    }
}
ZEL_LOOP loopRawOpenClose(const char *path) {
    for (int i = 0; i < kCalls / 100; ++i) {
        std::fclose(std::fopen(path, "rb"));
    }
}
// The raw open and close with one fstat added, so its difference from loopRawOpenClose is the cost
// of that call.
ZEL_LOOP loopRawOpenFstatClose(const char *path) {
    for (int i = 0; i < kCalls / 100; ++i) {
        std::FILE *f = std::fopen(path, "rb");
        struct stat info {};
        fstat(fileno(f), &info);
        std::fclose(f);
    }
}
// A small file loaded: open, one 4 KiB read, close.
ZEL_LOOP loopStubLoad(const char *path) {
    for (int i = 0; i < kCalls / 100; ++i) {
        zelStub *s = zelCreateStub(path, 0);
        s->read(s->handle, buffer, 4096);
        zelDeleteStub(s);
    }
}
ZEL_LOOP loopRawLoad(const char *path) {
    for (int i = 0; i < kCalls / 100; ++i) {
        std::FILE *f = std::fopen(path, "rb");
        std::fread(buffer, 1, 4096, f);
        std::fclose(f);
    }
}
ZEL_LOOP loopStubOpenWriteClose(const char *path) {
    for (int i = 0; i < kCalls / 100; ++i) {
        zelDeleteStub(zelCreateStub(path, 1));
    }
}
ZEL_LOOP loopRawOpenWriteClose(const char *path) {
    for (int i = 0; i < kCalls / 100; ++i) {
        std::fclose(std::fopen(path, "wb"));
    }
}

template <std::int32_t n> void runSize(const std::string &data, const std::string &out) {
    zelStub *s = zelCreateStub(data.c_str(), 0);
    std::FILE *f = std::fopen(data.c_str(), "rb");
    loopStubRead<n>(s);
    loopRawRead<n>(f);
    zelDeleteStub(s);
    std::fclose(f);
    s = zelCreateStub(out.c_str(), 1);
    loopStubWrite<n>(s);
    zelDeleteStub(s);
    // Opening with "wb" empties what the stub loop wrote, so the raw loop also starts on an empty
    // file.
    f = std::fopen(out.c_str(), "wb");
    loopRawWrite<n>(f);
    std::fclose(f);
}

} // namespace

int main() {
    // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
    // folder's path.
    char pattern[] = "/tmp/zelinstr-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::string data = std::string(pattern) + "/data.bin";
    const std::string out = std::string(pattern) + "/out.bin";
    {
        std::FILE *f = std::fopen(data.c_str(), "wb");
        // 64 buffers make 4 MiB, a multiple of every size run below, so no read ends partway.
        for (int i = 0; i < 64; ++i) {
            std::fwrite(buffer, 1, sizeof buffer, f);
        }
        std::fclose(f);
    }
    runSize<1>(data, out);
    runSize<16>(data, out);
    runSize<256>(data, out);
    runSize<4096>(data, out);
    loopStubCreateDelete(data.c_str());
    loopRawOpenClose(data.c_str());
    loopRawOpenFstatClose(data.c_str());
    const std::string small = std::string(pattern) + "/small.bin";
    {
        std::FILE *f = std::fopen(small.c_str(), "wb");
        // Fewer than the 4096 bytes the load loops ask for, so one read takes the whole file.
        std::fwrite(buffer, 1, 3000, f);
        std::fclose(f);
    }
    loopStubLoad(small.c_str());
    loopRawLoad(small.c_str());
    loopStubOpenWriteClose(out.c_str());
    loopRawOpenWriteClose(out.c_str());
    std::remove(small.c_str());
    std::remove(data.c_str());
    std::remove(out.c_str());
    // rmdir removes only an empty folder, so the files go first.
    rmdir(pattern);
    std::printf("per call: divide each loop's inclusive count by %d (create/delete: by %d)\n", kCalls,
                kCalls / 100);
    return 0;
}
