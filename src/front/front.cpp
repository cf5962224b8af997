// The front door: one process-wide create/delete pair and two forwarders.
#include <zelIOStub.h>

#include <atomic>
#include <cstdint>

#include "slots.h"

namespace zel::front {
namespace {

// Each slot is one pointer-sized, lock-free load or store. Atomic (relaxed)
// only so that reading a slot while a set-up thread writes it is not a data
// race; registration itself is still a set-up step. The initialisers are
// constant, so the slots hold the standard pair before any code runs.
std::atomic<zelCreateStubFn> createStubSlot{cfileStubCreate};
std::atomic<zelDeleteStubFn> deleteStubSlot{cfileStubDelete};

static_assert(std::atomic<zelCreateStubFn>::is_always_lock_free, "slot must be a plain pointer store");
static_assert(std::atomic<zelDeleteStubFn>::is_always_lock_free, "slot must be a plain pointer store");

} // namespace

void installStandardPair() {
    createStubSlot.store(cfileStubCreate, std::memory_order_relaxed);
    deleteStubSlot.store(cfileStubDelete, std::memory_order_relaxed);
}

} // namespace zel::front

extern "C" ZEL_API zelStub *ZEL_CALL zelCreateStub(const char *path, std::int32_t mode) {
    return zel::front::createStubSlot.load(std::memory_order_relaxed)(path, mode);
}

extern "C" ZEL_API void ZEL_CALL zelDeleteStub(zelStub *stub) {
    zel::front::deleteStubSlot.load(std::memory_order_relaxed)(stub);
}

extern "C" ZEL_API void ZEL_CALL zelRegisterFS(zelCreateStubFn create, zelDeleteStubFn del) {
    zel::front::createStubSlot.store(create, std::memory_order_relaxed);
    zel::front::deleteStubSlot.store(del, std::memory_order_relaxed);
}
