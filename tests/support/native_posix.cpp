#include "native.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeltest {

std::vector<std::string> listDir(const std::string &dirUtf8) {
    std::vector<std::string> names;
    DIR *dir = opendir(dirUtf8.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool makeSparseFile(const std::string &pathUtf8, std::int64_t size) {
    FILE *f = std::fopen(pathUtf8.c_str(), "ab");
    if (f == nullptr) {
        return false;
    }
    const bool ok = ftruncate(fileno(f), static_cast<off_t>(size)) == 0;
    return std::fclose(f) == 0 && ok;
}

std::int64_t fileSize(const std::string &pathUtf8) {
    struct stat info {};
    return stat(pathUtf8.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

int openFileCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

} // namespace zeltest
