// Independent stubs on many threads at once, all through the front door.
// Meant for ThreadSanitizer as much as for the plain build.
#include <gtest/gtest.h>
#include <zelIOStub.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/native.h"

namespace zeltest {
namespace {

// Eight threads each create, write, rewind, read back and delete a stub 100 times, on a path of
// their own. They share only the scratch folder and an atomic count of failed rounds, which is
// checked once all have joined.
TEST(Threads, IndependentStubsThroughTheFrontDoorDoNotInterfere) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    ScratchDir dir;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            const std::string path = dir.path("t" + std::to_string(t));
            const std::string payload = "thread " + std::to_string(t) + " payload";
            const auto length = static_cast<std::int32_t>(payload.size());
            for (int round = 0; round < kRounds; ++round) {
                zelStub *s = zelCreateStub(path.c_str(), 4);
                if (s == nullptr) {
                    ++failures;
                    continue;
                }
                // Zeroed so that the bytes read end in a NUL, which payload == back needs.
                char back[64] = {};
                // The order matters: the read asks for 64 bytes where 16 remain ("thread 0
                // payload"), so it comes up short, leaving tell at 16 and eof set.
                const bool ok = s->write(s->handle, payload.data(), length) == length &&
                                s->seek(s->handle, 0, SEEK_SET) == 0 &&
                                s->read(s->handle, back, sizeof back) == length && payload == back &&
                                s->tell(s->handle) == length && s->eof(s->handle) != 0;
                zelDeleteStub(s);
                if (!ok) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace zeltest
