/* A zip pair host of 1.x: the mount point second. It must not build with
 * -Werror=incompatible-pointer-types (tests/check_old_order.cmake). */
#include <zelIOStub/zipfs.h>

int mountTheOldWay(void) {
    return zipfsMount("assets.zip", "assets", cfileStubCreate, cfileStubDelete);
}
