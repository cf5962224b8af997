/*
 * Runs the conformance kit's stub contract against the in-memory pair, with memfsClear as hook.
 */
#include <zelIOStub/memfs.h>
#include <zelIOStubContract.h>

ZEL_STUB_CONTRACT_WITH_HOOKS(MemFS, memfsStubCreate, memfsStubDelete, nullptr, memfsClear);
