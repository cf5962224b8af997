/*
 * Makes a new folder under the system's temporary directory, keeps its path in root_ as UTF-8 text
 * with '/' separators, and deletes the folder with its contents when the object is destroyed.
 */
#include <zelIOStubContract.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace zel {

namespace {

std::string toUtf8(const fs::path &p) {
    const auto u8 = p.generic_u8string();
    return std::string(u8.begin(), u8.end());
}

} // namespace

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / ("zeltest-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::error_code ec;
        // False for a name that already exists, so the loop goes on with the next counter value.
        if (fs::create_directory(candidate, ec)) {
            root_ = toUtf8(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder");
}

ScratchDir::~ScratchDir() {
    // With an error code, file-system failures do not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(fs::u8path(root_), ec);
}

} // namespace zel
