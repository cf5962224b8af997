// The conformance kit, run on every pair the project ships, directly and
// through the front door, exactly as a host author would run it: the
// standard pair, the in-memory pair, and each wrapper around both with
// nothing planned (the read-only one through the kit's read-only form).
#include <zelIOStub/confine.h>
#include <zelIOStub/faults.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/readonly.h>
#include <zelIOStub/trace.h>
#include <zelIOStubContract.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void registerMemory() {
    zelRegisterFS(memfsStubCreate, memfsStubDelete);
}

void restoreStandard() {
    zelRegisterFS(cfileStubCreate, cfileStubDelete);
    memfsClear();
}

void faultsOverStandard() {
    faultsStubWrap(cfileStubCreate, cfileStubDelete);
    faultsReset();
}

void faultsOverMemory() {
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    faultsReset();
}

// Every line is made, and goes nowhere.
void discard(const char * /*line*/, void * /*context*/) {}

void traceOverStandard() {
    traceStubWrap(cfileStubCreate, cfileStubDelete, discard, nullptr);
}

void traceOverMemory() {
    traceStubWrap(memfsStubCreate, memfsStubDelete, discard, nullptr);
}

void readonlyOverStandard() {
    readonlyStubWrap(cfileStubCreate, cfileStubDelete);
}

void readonlyOverMemory() {
    readonlyStubWrap(memfsStubCreate, memfsStubDelete);
}

// The read-only wrapper's files, made beneath it.
void supplyOnDisk(const std::string &path, const std::string &bytes) {
    zelStub *s = cfileStubCreate(path.c_str(), 1);
    if (s == nullptr || s->write(s->handle, bytes.data(), static_cast<std::int32_t>(bytes.size())) !=
                            static_cast<std::int32_t>(bytes.size())) {
        std::abort();
    }
    cfileStubDelete(s);
}

void supplyInMemory(const std::string &path, const std::string &bytes) {
    if (memfsPut(path.c_str(), bytes.data(), static_cast<std::int32_t>(bytes.size())) != 0) {
        std::abort();
    }
}

// A pair serving names relative to a root of its own, as a confined folder
// or an archive does: absolute names, drives, backslashes and ".." open
// nothing, so the kit must hand it plain relative names.
std::string rootFolder;

void rootAt(const std::string &root) {
    rootFolder = root;
}

bool relativeName(const char *name) {
    return name != nullptr && name[0] != '\0' && name[0] != '/' && std::strchr(name, '\\') == nullptr &&
           std::strchr(name, ':') == nullptr && std::strstr(name, "..") == nullptr;
}

zelStub *ZEL_CALL rootedCreate(const char *name, std::int32_t mode) {
    return relativeName(name) ? cfileStubCreate((rootFolder + "/" + name).c_str(), mode) : nullptr;
}

zelStub *ZEL_CALL rootedMemoryCreate(const char *name, std::int32_t mode) {
    return relativeName(name) ? readonlyStubCreate(name, mode) : nullptr;
}

void rootedMemoryAt(const std::string & /*root*/) {
    readonlyStubWrap(memfsStubCreate, memfsStubDelete);
}

// The confined pair, rooted in the kit's folder, both ways of opening.
void confineAt(const std::string &root) {
    if (confineSetRoot(root.c_str()) != 0) {
        std::abort();
    }
}

void confineWalkingAt(const std::string &root) {
    confineForceWalk(1);
    confineAt(root);
}

void confineStopWalking() {
    confineForceWalk(0);
}

} // namespace

ZEL_STUB_CONTRACT(Standard, cfileStubCreate, cfileStubDelete);
ZEL_STUB_CONTRACT(FrontDoorStandard, zelCreateStub, zelDeleteStub);
ZEL_STUB_CONTRACT_WITH_HOOKS(Memory, memfsStubCreate, memfsStubDelete, nullptr, memfsClear);
ZEL_STUB_CONTRACT_WITH_HOOKS(FrontDoorMemory, zelCreateStub, zelDeleteStub, registerMemory, restoreStandard);
ZEL_STUB_CONTRACT_WITH_HOOKS(FaultsOverStandard, faultsStubCreate, faultsStubDelete, faultsOverStandard, nullptr);
ZEL_STUB_CONTRACT_WITH_HOOKS(FaultsOverMemory, faultsStubCreate, faultsStubDelete, faultsOverMemory, memfsClear);
ZEL_STUB_CONTRACT_WITH_HOOKS(TraceOverStandard, traceStubCreate, traceStubDelete, traceOverStandard, nullptr);
ZEL_STUB_CONTRACT_WITH_HOOKS(TraceOverMemory, traceStubCreate, traceStubDelete, traceOverMemory, memfsClear);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ReadOnlyOverStandard, readonlyStubCreate, readonlyStubDelete, supplyOnDisk,
                                       readonlyOverStandard, nullptr);
ZEL_READ_ONLY_STUB_CONTRACT_WITH_HOOKS(ReadOnlyOverMemory, readonlyStubCreate, readonlyStubDelete, supplyInMemory,
                                       readonlyOverMemory, memfsClear);
ZEL_RELATIVE_STUB_CONTRACT(RootedStandard, rootedCreate, cfileStubDelete, rootAt, nullptr);
ZEL_READ_ONLY_RELATIVE_STUB_CONTRACT(RootedReadOnlyOverMemory, rootedMemoryCreate, readonlyStubDelete, supplyInMemory,
                                     rootedMemoryAt, memfsClear);
ZEL_RELATIVE_STUB_CONTRACT(Confined, confineStubCreate, confineStubDelete, confineAt, nullptr);
ZEL_RELATIVE_STUB_CONTRACT(ConfinedWalking, confineStubCreate, confineStubDelete, confineWalkingAt, confineStopWalking);
