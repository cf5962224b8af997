// The conformance kit, run on every pair the project ships, directly and
// through the front door, exactly as a host author would run it.
#include <memfs/memfs.h>
#include <zelIOStubContract.h>

namespace {

void registerMemory() {
    zelRegisterFS(memfsStubCreate, memfsStubDelete);
}

void restoreStandard() {
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    memfsClear();
}

} // namespace

ZEL_STUB_CONTRACT(Standard, cfileStubCreate, cfileStubDelete);
ZEL_STUB_CONTRACT(FrontDoorStandard, zelCreateStub, zelDeleteStub);
ZEL_STUB_CONTRACT_WITH_HOOKS(Memory, memfsStubCreate, memfsStubDelete, nullptr, memfsClear);
ZEL_STUB_CONTRACT_WITH_HOOKS(FrontDoorMemory, zelCreateStub, zelDeleteStub, registerMemory, restoreStandard);
