// The executable owns the in-memory pair (only it compiles memfs); the engine
// library, another module, must see the files the executable put there.
#include <zelIOStub.h>
#include <zelIOStub/memfs.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine.h"

int main() {
    if (memfsPut("level1.dat", "map data", 8) != 0) {
        std::puts("memfsPut failed");
        return 1;
    }
    zelRegisterFS(memfsStubCreate, memfsStubDelete);
    char buffer[64] = {};
    const std::int32_t got = engineLoad("level1.dat", buffer, sizeof buffer);
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    if (got != 8 || std::memcmp(buffer, "map data", 8) != 0) {
        std::printf("the engine read %ld bytes of the executable's level1.dat, not its 8\n", static_cast<long>(got));
        return 1;
    }
    std::puts("the engine read the executable's in-memory file");
    return 0;
}
