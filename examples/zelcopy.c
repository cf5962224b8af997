/*
 * zelcopy: copies one file to another through zelIOStub stubs.
 *
 *   zelcopy SOURCE DEST               through the front door (standard pair)
 *   zelcopy --via-memory SOURCE DEST  staged in the in-memory file system,
 *                                     registered with zelRegisterFS
 *
 * On failure it names the file and the cause and exits 1.
 */
#include <stdio.h>
#include <string.h>

#include "copy.h"

int main(int argc, char **argv) {
    int viaMemory = argc == 4 && strcmp(argv[1], "--via-memory") == 0;
    if (argc != 3 && !viaMemory) {
        fprintf(stderr, "usage: zelcopy [--via-memory] SOURCE DEST\n");
        return 2;
    }
    return (viaMemory ? zelcopyViaMemory(argv[2], argv[3]) : zelcopyDirect(argv[1], argv[2])) == 0 ? 0 : 1;
}
