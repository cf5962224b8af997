/* A vendoring host's smallest use: write a file through a stub, check it
 * reached the system, read it back. */
#include <stdio.h>
#include <string.h>

#include <zelIOStub.h>

int main(int argc, char **argv) {
    char back[6] = {0};
    zelStub *s;
    int ok;
    if (argc != 2) {
        return 2;
    }
    s = zelCreateStub(argv[1], 1);
    if (s == NULL) {
        perror(argv[1]);
        return 1;
    }
    ok = s->write(s->handle, "vendor", 6) == 6 && s->seek(s->handle, 0, SEEK_CUR) == 0;
    zelDeleteStub(s);
    s = zelCreateStub(argv[1], 0);
    ok = ok && s != NULL && s->read(s->handle, back, 6) == 6 && memcmp(back, "vendor", 6) == 0;
    zelDeleteStub(s);
    return ok ? 0 : 1;
}
