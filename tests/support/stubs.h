// A file's bytes as the standard pair reads them (the kit's readAll,
// support/native.h, reads a stub).
#ifndef ZELTEST_STUBS_H
#define ZELTEST_STUBS_H

#include <zelIOStub.h>

#include "native.h"

#include <string>

namespace zeltest {

// A file's bytes by the standard pair, or "(none)" where it does not open.
inline std::string fileAt(const std::string &path) {
    zelStub *s = cfileStubCreate(path.c_str(), 0);
    if (s == nullptr) {
        return "(none)";
    }
    std::string out = readAll(s);
    cfileStubDelete(s);
    return out;
}

} // namespace zeltest

#endif
