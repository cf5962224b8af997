/* The vendored zip pair reads, beyond stored and deflated, exactly the
 * methods whose libraries the host made targets for (HOST_ZSTD: zstd's);
 * the others it does not search for, installed or not. */
#include <stdio.h>

#include <zelIOStub/zipfs.h>

int main(void) {
    const int32_t zstd = zipfsReadsMethod(ZIPFS_ZSTD);
    const int32_t others = zipfsReadsMethod(ZIPFS_BZIP2) + zipfsReadsMethod(ZIPFS_LZMA) + zipfsReadsMethod(ZIPFS_XZ);
    printf("zstd %d, bzip2, LZMA and xz %d (zstd's target made: %d)\n", (int)zstd, (int)others, HOST_ZSTD);
    return zstd == HOST_ZSTD && others == 0 && zipfsReadsMethod(ZIPFS_DEFLATED) == 1 ? 0 : 1;
}
