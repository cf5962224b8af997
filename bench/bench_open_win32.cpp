// Windows: what opening costs through the standard pair against the C
// runtime's own _wfopen + fclose (and one fread), side by side in one run.
// Rounds interleave the two ways in and alternate which goes first; the
// medians of the per-round means are compared.
//   zel_bench_open [rounds] [iterations per round]
#include <zelIOStub.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <windows.h>

namespace {

double now() {
    // Nanoseconds per counter step, worked out once: a 10 MHz counter gives 1e9 / 10,000,000 =
    // 100. Later calls then cost one counter query and a multiplication.
    static const double tick = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1e9 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * tick;
}

char buffer[4096];
// The same path in two encodings, one for each way in. Both point into strings local to main,
// which must set them before any operation runs.
const char *pathUtf8 = nullptr;
const wchar_t *pathWide = nullptr;
// Being volatile, it forces every result to be stored, so the calls cannot be dropped as unused.
// main also turns it into the exit code.
volatile long sink = 0;

void stubOpen() {
    zelStub *s = zelCreateStub(pathUtf8, 0);
    sink = sink + (s != nullptr);
    zelDeleteStub(s);
}
void rawOpen() {
    std::FILE *f = _wfopen(pathWide, L"rb");
    sink = sink + (f != nullptr);
    std::fclose(f);
}
// Uses the stub without a null check, so the file must already exist; main writes it first. Each
// call adds 3000 to sink, the same as rawLoad.
void stubLoad() {
    zelStub *s = zelCreateStub(pathUtf8, 0);
    sink = sink + s->read(s->handle, buffer, sizeof buffer);
    zelDeleteStub(s);
}
void rawLoad() {
    std::FILE *f = _wfopen(pathWide, L"rb");
    sink = sink + static_cast<long>(std::fread(buffer, 1, sizeof buffer, f));
    std::fclose(f);
}

double meanNs(void (*op)(), int iterations) {
    const double start = now();
    for (int i = 0; i < iterations; ++i) {
        op();
    }
    return (now() - start) / iterations;
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value: 15 rounds
// give index 7, the middle one, while an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 300;
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    // GetTempPathW ends the folder with a backslash, so the name is appended directly.
    const std::wstring wide = std::wstring(folder) + L"zel-bench-3000.bin";
    const std::string utf8(wide.begin(), wide.end()); // the temporary folder's name is ASCII here
    pathWide = wide.c_str();
    pathUtf8 = utf8.c_str();
    std::FILE *f = _wfopen(pathWide, L"wb");
    if (f == nullptr) {
        std::fprintf(stderr, "cannot create the benchmark file\n");
        return 1;
    }
    std::fwrite(std::string(3000, 'z').data(), 1, 3000, f);
    std::fclose(f);

    const struct {
        const char *name;
        void (*stub)();
        void (*raw)();
    } cases[] = {
        {"create + delete vs _wfopen + fclose", stubOpen, rawOpen},
        {"load 3000 B: create, one 4 KiB read, delete vs _wfopen, fread, fclose", stubLoad, rawLoad},
    };
    for (const auto &c : cases) {
        std::vector<double> stub;
        std::vector<double> raw;
        // With 300 iterations this makes 31 calls whose time is thrown away. The + 1 keeps at
        // least one call when iterations is below 10.
        meanNs(c.stub, iterations / 10 + 1); // warm both paths
        meanNs(c.raw, iterations / 10 + 1);
        for (int r = 0; r < rounds; ++r) {
            // Even rounds run the stub first and odd rounds the raw way, so drift within a round
            // does not always hit the same side. Of 15 rounds the stub leads 8.
            if (r % 2 == 0) {
                stub.push_back(meanNs(c.stub, iterations));
                raw.push_back(meanNs(c.raw, iterations));
            } else {
                raw.push_back(meanNs(c.raw, iterations));
                stub.push_back(meanNs(c.stub, iterations));
            }
        }
        const double s = median(stub);
        const double w = median(raw);
        // A ratio of 1.050 means the stub's median took 5% longer than the raw one.
        std::printf("%-72s stub %9.0f ns  raw %9.0f ns  ratio %.3f\n", c.name, s, w, s / w);
    }
    _wremove(pathWide);
    return sink > 0 ? 0 : 1;
}
