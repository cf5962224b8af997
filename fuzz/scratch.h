// A scratch folder for one fuzzer process, made on first use.
#ifndef ZELIOSTUB_FUZZ_SCRATCH_H
#define ZELIOSTUB_FUZZ_SCRATCH_H

#include <cstdlib>
#include <string>
#include <unistd.h>

inline const std::string &scratch() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/zelfuzz-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr) {
            std::abort();
        }
        return std::string(made);
    }();
    return dir;
}

#endif
