// The pattern a host uses to write a file with a header it learns last:
// write the body, seek back, patch the header, seek to the end, then check. A file-size limit
// stands in for a full disk partway through the body; the final check must
// fail although the patch itself reached the file, with the standard pair
// and with the confined pair both ways.
#include <gtest/gtest.h>
#include <zelIOStub.h>
#include <zelIOStub/confine.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/native.h"

namespace zeltest {
namespace {

TEST(FileSizeLimit, PatchingTheHeaderAfterALostWriteBackStillFailsTheCheck) {
    const struct {
        const char *pair;
        zelCreateStubFn create;
        zelDeleteStubFn del;
        int walk; // -1: not confined
    } pairs[] = {
        {"standard", cfileStubCreate, cfileStubDelete, -1},
        {"confined, openat2", confineStubCreate, confineStubDelete, 0},
        {"confined, walk", confineStubCreate, confineStubDelete, 1},
    };
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.pair);
        ScratchDir dir;
        const std::string path = dir.path("patched.bin");
        constexpr rlim_t kLimit = 4096;
        if (pair.walk >= 0) {
            ASSERT_EQ(confineSetRoot(dir.path("").c_str()), 0);
            confineForceWalk(pair.walk);
        }
        // The limit is the process's own, so it is set in a child.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of death
            const rlimit limit{kLimit, kLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(3);
            }
            zelStub *s = pair.create(pair.walk >= 0 ? "patched.bin" : path.c_str(), 4);
            if (s == nullptr) {
                _exit(3);
            }
            const std::vector<char> body(6000, 'b');
            static_cast<void>(s->write(s->handle, "HDR?", 4));
            static_cast<void>(s->write(s->handle, body.data(), 6000)); // unchecked, as the pattern often is
            static_cast<void>(s->seek(s->handle, 0, SEEK_SET));
            const bool patched = s->write(s->handle, "HDR!", 4) == 4;
            static_cast<void>(s->seek(s->handle, 0, SEEK_END)); // back to the end, to carry on
            const bool checked = s->seek(s->handle, 0, SEEK_CUR) == 0;
            pair.del(s);
            _exit(!patched ? 3 : checked ? 1 : 0);
        }
        confineForceWalk(0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 3) << "the child could not set up";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the final check passed on a file that lost bytes";
        EXPECT_EQ(fileSize(path), static_cast<std::int64_t>(kLimit)) << "of the 6004 bytes written";
    }
}

} // namespace
} // namespace zeltest
