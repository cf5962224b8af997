// The kit's scratch folder on POSIX systems: mkdtemp under $TMPDIR (or
// /tmp), removed depth first without following links.
#include <zelIOStubContract.h>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {

namespace {

int removeOne(const char *path, const struct stat * /*info*/, int /*kind*/, struct FTW * /*walk*/) {
    static_cast<void>(std::remove(path));
    return 0;
}

} // namespace

ScratchDir::ScratchDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zeltest-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch folder under " + pattern);
    }
    root_ = name.data();
}

ScratchDir::~ScratchDir() {
    static_cast<void>(nftw(root_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS));
}

} // namespace zel
