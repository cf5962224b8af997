/* Runs the examples of docs/pairs.md, the README's pair example, and the
 * README's zip example on the archive named second; with a third argument
 * (bzip2,lzma,zstd or none), checks that the zip pair reads exactly those
 * methods beyond stored and deflated. Exit 0 when all hold. */
#include <zelIOStub/confine.h>
#include <zelIOStub/zipfs.h>

#include <stdio.h>
#include <string.h>

int memfsExample(void);
int faultsExample(void);
int traceExample(const char *path);
int readonlyExample(const char *path);
int confineExample(const char *folder);
int zipfsExample(const char *archive);
int searchfsExample(const char *archive, const char *mods, const char *saves);
int writeLayersExample(const char *saves, const char *config);
int loaderExample(const char *folder);
int stage(void);

int main(int argc, char **argv) {
    int failed = 0;
    if (argc != 3 && argc != 4) {
        return 2;
    }
    if (argc == 4) {
        static const struct {
            const char *name;
            int32_t method;
        } methods[] = {{"bzip2", ZIPFS_BZIP2}, {"lzma", ZIPFS_LZMA}, {"lzma", ZIPFS_XZ}, {"zstd", ZIPFS_ZSTD}};
        size_t i;
        for (i = 0; i < sizeof methods / sizeof methods[0]; ++i) {
            const int wanted = strstr(argv[3], methods[i].name) != NULL;
            if (zipfsReadsMethod(methods[i].method) != wanted) {
                printf("the zip pair %s method %d\n", wanted ? "does not read" : "reads", (int)methods[i].method);
                failed = 1;
            }
        }
    }
    if (memfsExample() != 0) {
        puts("memfs example failed");
        failed = 1;
    }
    if (stage() != 0) {
        puts("the README's pair example failed");
        failed = 1;
    }
    if (faultsExample() != 0) {
        puts("faults example failed");
        failed = 1;
    }
    if (traceExample(argv[1]) != 0) {
        puts("trace example failed");
        failed = 1;
    }
    if (readonlyExample(argv[1]) != 0) {
        puts("read-only example failed");
        failed = 1;
    }
    {
        /* The folder of the file named: the confined pair's root. */
        char folder[4096];
        const char *slash = strrchr(argv[1], '/');
        const size_t length = slash != NULL ? (size_t)(slash - argv[1]) : 0;
        if (slash == NULL || length >= sizeof folder) {
            return 2;
        }
        memcpy(folder, argv[1], length);
        folder[length] = '\0';
        if (confineExample(folder) != 0) {
            puts("confine example failed");
            failed = 1;
        }
        /* This folder's files: main.c and the two CMake files beside it. */
        if (loaderExample(folder) < 3) {
            puts("loader example failed");
            failed = 1;
        }
    }
    if (zipfsExample(argv[2]) != 0) {
        puts("zip example failed");
        failed = 1;
    }
    {
        /* Mods: the folder of the file named first (read only); saves: the
         * folder of the archive, the check's own. */
        char mods[4096], saves[4096];
        const char *first = strrchr(argv[1], '/');
        const char *second = strrchr(argv[2], '/');
        const size_t firstLength = first != NULL ? (size_t)(first - argv[1]) : 0;
        const size_t secondLength = second != NULL ? (size_t)(second - argv[2]) : 0;
        if (first == NULL || second == NULL || firstLength >= sizeof mods || secondLength >= sizeof saves) {
            return 2;
        }
        memcpy(mods, argv[1], firstLength);
        mods[firstLength] = '\0';
        memcpy(saves, argv[2], secondLength);
        saves[secondLength] = '\0';
        if (searchfsExample(argv[2], mods, saves) != 0) {
            puts("search path example failed");
            failed = 1;
        }
        /* Saves there again, settings in a folder made beside them. */
        {
            char config[4096 + 8];
            confineFolder *folder = confineFolderOpen(saves);
            const int made = folder != NULL && confineFolderMakeFolder(folder, "config") == 0;
            confineFolderClose(folder);
            snprintf(config, sizeof config, "%s/config", saves);
            if (!made || writeLayersExample(saves, config) != 0) {
                puts("write layers example failed");
                failed = 1;
            }
        }
    }
    if (!failed) {
        puts("pairs: ok");
    }
    return failed;
}
