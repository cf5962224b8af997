/* An engine library that knows nothing of the host's pairs: it opens files
 * through the front door only, so it reads whatever pair the host put there. */
#include <zelIOStub.h>

#include "engine.h"

int32_t engineLoad(const char *name, char *buffer, int32_t capacity) {
    zelStub *s = zelCreateStub(name, 0);
    int32_t got;
    if (s == NULL) {
        return -1;
    }
    got = s->read(s->handle, buffer, capacity);
    zelDeleteStub(s);
    return got;
}
