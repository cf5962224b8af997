/* The public header alone, as a C host sees it, included twice. */
#include <zelIOStub.h>
#include <zelIOStub.h>

static int32_t ZEL_CALL readNothing(void *handle, void *buffer, int32_t length) {
    (void)handle;
    (void)buffer;
    (void)length;
    return 0;
}

int zelHeaderCheck(void);
int zelHeaderCheck(void) {
    zelStub stub = {0};
    zelCreateStubFn create = zelCreateStub;
    zelDeleteStubFn del = zelDeleteStub;
    stub.read = readNothing;
    return create != 0 && del != 0 && stub.read(stub.handle, 0, 0) == 0;
}
