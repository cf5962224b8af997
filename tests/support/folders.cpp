/*
 * Creates test folders and reads an environment flag using only the standard library.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "native.h"

namespace fs = std::filesystem;

namespace zeltest {

bool makeDirs(const std::string &dirUtf8) {
    std::error_code ec;
    fs::create_directories(fs::u8path(dirUtf8), ec);
    // create_directories returns false for a folder already there, so existence decides instead.
    return fs::is_directory(fs::u8path(dirUtf8), ec);
}

bool instrumentedAllocator() {
    const char *set = std::getenv("ZEL_INSTRUMENTED_ALLOCATOR");
    return set != nullptr && *set == '1';
}

} // namespace zeltest
