/* Writes a file through the front door and reads it back. */
#include <stdio.h>
#include <string.h>

#include <zelIOStub.h>

int main(int argc, char **argv) {
    char back[8] = {0};
    zelStub *s;
    if (argc != 2) {
        return 2;
    }
    s = zelCreateStub(argv[1], 4);
    if (s == NULL) {
        return 1;
    }
    if (s->write(s->handle, "found", 5) != 5 || s->seek(s->handle, 0, SEEK_SET) != 0 ||
        s->read(s->handle, back, 8) != 5 || strcmp(back, "found") != 0) {
        zelDeleteStub(s);
        return 1;
    }
    zelDeleteStub(s);
    puts("consumer: ok");
    return 0;
}
