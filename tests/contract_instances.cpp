// The record's contract, run against every pair the project ships, directly
// and through the front door.
#include <memfs/memfs.h>

#include "contract/stub_contract.h"

namespace zeltest {
namespace {

void registerMemory() {
    zelRegisterFS(memfsStubCreate, memfsStubDelete);
}

void restoreStandard() {
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    memfsClear();
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, StubContract,
    ::testing::Values(PairUnderTest{"Standard", cfileStubCreate, cfileStubDelete, nullptr, nullptr},
                      PairUnderTest{"FrontDoorStandard", zelCreateStub, zelDeleteStub, nullptr, nullptr},
                      PairUnderTest{"Memory", memfsStubCreate, memfsStubDelete, nullptr, memfsClear},
                      PairUnderTest{"FrontDoorMemory", zelCreateStub, zelDeleteStub, registerMemory,
                                    restoreStandard}),
    [](const ::testing::TestParamInfo<PairUnderTest> &param) { return std::string(param.param.name); });

} // namespace
} // namespace zeltest
