// Both public headers, as a C++ host sees them.
#include <zelIOStub.h>
#include <zelIOStub.hpp>

#include <type_traits>

static_assert(!std::is_copy_constructible<zel::Stub>::value, "a stub has one owner");
static_assert(std::is_nothrow_move_constructible<zel::Stub>::value, "moving cannot throw");

int zelHeaderCheck();
int zelHeaderCheck() {
    zel::Stub none;
    return none ? 1 : 0;
}
