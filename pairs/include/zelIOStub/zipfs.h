/*
 * Zip archives for zelIOStub: a read-only create/delete pair that serves
 * the entries of mounted zip archives by name, each archive read through a
 * create/delete pair the host names when mounting it (the standard pair,
 * the in-memory pair, a wrapper, even this pair for an archive inside an
 * archive), never by opening files of its own.
 *
 * Archives: stored and deflated entries (and bzip2, LZMA, zstd and xz ones
 * where the build has their libraries: zipfsReadsMethod, below), zip64, data
 * descriptors, a prefix before the archive (a self-extracting program),
 * names in UTF-8 (flag bit 11, or Info-ZIP's Unicode path field) or in code
 * page 437 (served as UTF-8; but a name from an archive made on Unix that is
 * valid UTF-8 is taken as it is, as Info-ZIP's zip there stores them). An
 * archive must be shorter than 2 GiB, the reach of the record's positions.
 * Its end record is the first in its last 64 KiB whose comment runs exactly
 * to the archive's end (so one inside a comment is not taken for it), or
 * else the last whose comment fits.
 *
 * Memory: a mounted archive, with the index of folders its first listing
 * builds, holds at most 16 times the size of its directory plus 1 MiB (and
 * while it mounts, the directory's bytes once more), counting each name (and
 * each folder a name implies) as its length and 192 bytes more and each entry
 * as its name's length and 64 bytes more; an archive whose names would cost
 * more is refused (EBADMSG). No two entries may share stored bytes: an
 * archive whose records overlap (one local header named by two records, an
 * entry whose data runs into the next one's header) is refused, so every
 * entry's stored bytes, and the checkpoints that follow from them, add up to
 * no more than the archive's length.
 *
 * Names: an entry "dir/f.txt" of an archive mounted at "data" opens as
 * "data/dir/f.txt"; at "" (the root) as "dir/f.txt". Names are compared
 * byte for byte, '/'-separated, with no leading '/'. An archive with a
 * name that is not a path of components (a leading '/', an empty, "." or
 * ".." component; a folder entry ends in one '/') is refused (EBADMSG), so
 * every name a listing gives is one component; an entry with an empty
 * name names nothing and is left out. A name in several
 * mounted archives opens from the one mounted last. Looking a name up is a
 * hash table's, whatever the number of entries, under a keyed hash whose key
 * is drawn at random in each process: names an archive chose to share a
 * hash value cost what any others do.
 *
 * Stubs: codes 0, 6 and 7 open an entry for reading; read, tell, seek and
 * eof behave as a C stream opened "rb" on the unpacked file; write writes
 * nothing (0, errno EBADF). A seek is free, and the read after it in a
 * compressed entry resumes from the nearest checkpoint before its target
 * (the entry's start where there is none). The pair keeps each entry's
 * checkpoints for as long as the archive is open, shared by every stub on
 * the entry; a deflated entry's: one after every 288 KiB of output and
 * input together (with zlib, at the next block boundary; with ISA-L's
 * inflate, where the build has it, right there), as the entry is first read
 * through, in at most an eighth of the entry's size or of what it stores,
 * the larger, and no more than it stores. Where that many would not fit (an
 * entry deflate packed tightly) they lie farther apart, evenly over the
 * whole entry, so a read anywhere inflates at most the entry's size and what
 * it stores over the number that fit, and a block (deflate's blocks are
 * longer only in very repetitive data). Input counts as output does, so
 * input that yields nothing (empty blocks, frames or streams by the
 * million, padding) costs a read no more than bytes that do.
 *
 * The other methods, per random 4 KiB read (a read behind the stream, or
 * far ahead of it, once the entry has been read through):
 *   zstd (93): its frames are checkpoints that keep nothing but where they
 *     are, one at the first frame end 288 KiB or more (of output and input
 *     together) past the last: the read decodes from there, up to 288 KiB
 *     and a frame. An entry of one frame has none: the read decodes from
 *     the entry's start.
 *   xz (95): likewise at its blocks (xz's --block-size, or a stream each)
 *     and in stream padding, up to 288 KiB and a block; one block: from the
 *     entry's start.
 *   bzip2 (12): likewise at its streams, where an entry holds several end
 *     to end (as parallel bzip2 writers make them; zip writers make one,
 *     and 7-Zip and Python's zipfile read only the first); one stream: from
 *     the entry's start. A bzip2 block starts at a bit, not a byte, and
 *     libbz2 cannot start there.
 *   LZMA (14): one stream with no place to start again from: every read
 *     behind the stream decodes from the entry's start, its cost in
 *     proportion to its offset.
 * Their checkpoints keep no window, only where they are, in the same bound as
 * deflate's. What each stream may take is held to what its entry may need
 * before it is allocated: LZMA's and xz's dictionary to the entry's size
 * (they never look back farther), a zstd frame's window to the entry's size
 * rounded up to a power of two and no less than 8 MiB (what zstd's own
 * writers use for a stream of unknown size, up to level 19), and each to
 * ZIPFS_WINDOW_MAX: a stream that asks for more stops the first read with
 * errno ENOMEM. libbz2 takes 4 bytes for each byte a block may hold, by the
 * block size a stream's header declares; the pair holds that to what the
 * entry's size needs (a block holds at most 5/4 of the bytes it stands for):
 * 400 KB for an entry under 80 KB, 3.6 MB at most. A stream that stands for
 * more than its entry's size yields no more than that size: its cost is in
 * proportion to the entry's size.
 *
 * What a stub holds: its entry's buffers, no larger than the entry (its
 * size, and what it stores) and 256 KiB each (a stub on a 6-byte entry
 * holds under 1 KiB in all), and while it inflates, the inflater's state:
 * zlib's about 7 KiB and its 32 KiB window, ISA-L's about 87 KiB; or the
 * other methods' decoder, with the window or dictionary above. A stub
 * lets the state go when it has read its entry to the end, and takes it
 * again if it reads back. So 10,000 stubs open at once on small entries
 * hold a few MiB; as many part-way through large entries, the state each.
 *
 * Every entry's bytes are checked against its CRC-32 on their way to the
 * host, in order from the start whatever order the stubs read in: the read
 * that would reach the end of an entry that does not check out (a wrong CRC,
 * a stream that ends early or runs past the entry's size) returns 0 with
 * errno EIO, and so does the read that meets bytes that cannot be read or
 * decoded, after a first one that returns the bytes before them (a damaged
 * stream may decode to wrong bytes before its own check or the CRC finds
 * them: the read that would reach the end never returns them). Such a read
 * leaves eof unset (0); a read that stops at a clean end sets it and leaves
 * errno as it was. A stored entry read from its middle to its end has its
 * skipped bytes read then, once, for the check. An entry is checked once
 * while its archive is mounted: later stubs on it take that verdict, so an
 * archive changed under its mount is not checked again.
 *
 * A failed zipfsStubCreate sets errno, and on Windows the thread's
 * last-error code (msvcrt, mingw-w64's default C runtime, has no text for
 * EBADMSG, 104: its strerror says "Unknown error"; the last-error code's
 * message names the damage):
 *   EINVAL / ERROR_INVALID_PARAMETER: a null or empty path;
 *   EACCES / ERROR_ACCESS_DENIED: a code that writes (1 to 5);
 *   ENOENT / ERROR_FILE_NOT_FOUND: no mounted archive has the name;
 *   EISDIR / ERROR_ACCESS_DENIED: the name is a folder (a mount point, a
 *     folder entry, or a name other entries lie under);
 *   ENOTDIR / ERROR_PATH_NOT_FOUND: a name ending in '/' that is a file,
 *     or a name beneath a file (as a folder answers beneath one), unless an
 *     archive mounted earlier has the name;
 *   ENOTSUP / ERROR_NOT_SUPPORTED: an encrypted entry, or one compressed by
 *     a method this build does not read (zipfsReadsMethod);
 *   ELOOP / ERROR_CANT_ACCESS_FILE: a symbolic link stored as one (Unix zip
 *     -y): its bytes are the name of its target, never served as a file;
 *   EBADMSG / ERROR_FILE_CORRUPT: an entry whose sizes cannot hold (stored
 *     sizes that differ, more than deflate can stand for, an empty entry
 *     with a nonzero CRC: the entries beside it still open), or whose local
 *     header is missing, holds another name than the directory's, or does
 *     not end the entry's data before the next entry's header;
 *   EIO / ERROR_READ_FAULT: the archive's pair failed to read;
 *   ENOMEM / ERROR_NOT_ENOUGH_MEMORY.
 *
 * Threads: every function may be called from several threads at once.
 * One stub, like one stream, is for one thread at a time. An unmounted
 * archive stays open for the stubs still reading it, and closes with the
 * last of them.
 *
 * What the archive's pair sees. A mount (or zipfsOpen) calls its create once,
 * with the archive's name and code 0, and reads the archive's end and
 * directory through that stub. Readers of the archive's entries then take a
 * stub of the archive for each seek and read of the archive's bytes (a few
 * KiB to 256 KiB at a time; a short read of a stored entry after a seek
 * reads just what it serves, one in order 64 KiB ahead; opening an entry
 * reads its local header, a stored entry of 256 KiB or more as the whole 4
 * KiB block from it, so that a C stream beneath holds nothing read ahead and
 * the entry's long reads go straight to the host), one reader a stub; a
 * reader that finds every stub busy while fewer are open than the archive's
 * bound (ZIPFS_READERS_DEFAULT,
 * or as zipfsSetReaders set it) calls create again, with the same name and
 * code 0, on the reader's own thread, while other threads read through the
 * archive's other stubs. Such a stub must be the same file, which the archive
 * checks by a seek to its end, a tell and a read of its last 4 KiB: as long
 * as the archive was at its mount, and ending in the same 4 KiB. One that is
 * not goes back to del at once with no more than those 4 KiB read; after it,
 * or after a create that fails, the archive opens no more (readers go on
 * through the stubs it has, and errno and the last-error code stay as they
 * were). Every stub goes back to del when the archive closes, or when a
 * lowered bound leaves it idle past the bound. So a host pair must allow as
 * many stubs of code 0 on one name as the bound, each used by one thread at a
 * time while the others are in use and its create runs; a pair that cannot,
 * sets the bound to 1. An archive holds its stubs (with the standard pair, a
 * descriptor and a C stream's buffer each, so ZIPFS_READERS_DEFAULT
 * descriptors at most), 4 KiB of its end, and at most 16 bytes a stub besides
 * its names and checkpoints.
 *
 * Compiled into the host from its sources (C++14, and zlib; CMake:
 * zelIOStub::zipfs; the other methods' libraries as docs/pairs.md says); a
 * C host links with its C++ compiler, or adds the C++ library.
 */
#ifndef ZELIOSTUB_ZIPFS_H
#define ZELIOSTUB_ZIPFS_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens archive with create (code 0), reads its directory, and serves its
 * entries under mountPoint ("" or NULL: the root; leading and trailing '/'
 * are dropped). The order of every mount function of the pairs: what is
 * mounted and the pair it is read through, then where; the archive's stub
 * goes back to del when the archive closes. Before 2.0 the mount point came
 * second: C compiles a call in that order with a warning only, and it
 * crashes; build with -Werror=incompatible-pointer-types and it stops the
 * build (docs/changelog.md). 0, or -1 with errno (on Windows,
 * the last-error code too):
 *   what create set, when it returned NULL; where it left this module's
 *     errno at 0 (a pair in a DLL on another C runtime, such as the
 *     MSVC-ABI DLL's standard pair in a mingw-w64 host), the cause its
 *     last-error code stands for (ENOENT for codes 2 and 3, EACCES for 5,
 *     and so on), and EIO where neither says;
 *   EINVAL / ERROR_INVALID_PARAMETER: a null archive name or pair;
 *   EBADMSG / ERROR_FILE_CORRUPT: not a zip archive, or a malformed one (a
 *     directory, an entry's offset or stored size that does not fit in the
 *     archive, entries that overlap, a name with a NUL or that is not a
 *     path of components, names past their memory bound);
 *   ENOTSUP / ERROR_NOT_SUPPORTED: an archive spanning several disks;
 *   EFBIG / ERROR_FILE_TOO_LARGE: an archive of 2 GiB or more, or whose
 *     length its pair cannot tell;
 *   EIO / ERROR_READ_FAULT: the archive's pair failed to seek or read;
 *   ENOMEM / ERROR_NOT_ENOUGH_MEMORY. */
int ZEL_CALL zipfsMount(const char *archive, zelCreateStubFn create, zelDeleteStubFn del,
                        const char *mountPoint);

/* Readers of one archive: how many stubs of its pair it may read through
 * at once. A mount or zipfsOpen starts with ZIPFS_READERS_DEFAULT; 1 reads
 * through the one stub it was opened with, readers taking turns. */
#define ZIPFS_READERS_DEFAULT 8
#define ZIPFS_READERS_MAX 64

/* Sets the bound for the archive mounted last under this name: 0, or -1
 * with errno ENOENT (no such mount), EINVAL (readers below 1 or above
 * ZIPFS_READERS_MAX), ENOMEM. Lowered, the stubs past it go back to the
 * pair's delete as their reads end, counting the creates under way, but for
 * one: an archive always holds a stub, so a read waits for one at most and
 * returns, whatever the pair's creates do. */
int ZEL_CALL zipfsSetReaders(const char *archive, int32_t readers);

/* The compression methods, as zip numbers them, and whether this build of
 * the pair reads entries of one: 1 or 0. Stored (0) and deflated (8)
 * always; bzip2 (12), LZMA (14), zstd (93) and xz (95) where the build
 * found libbz2, liblzma (5.4 or later: LZMA and xz) and libzstd (1.4 or
 * later). An entry of any other method is refused at its open (ENOTSUP),
 * and every other entry of its archive still opens. A zstd entry holds
 * frames of zstd's format since 1.0 and skippable frames; a frame of the
 * formats before 1.0, which libzstd may also read and no zip writer makes,
 * is a damaged stream (EIO), none of its bytes served. */
#define ZIPFS_STORED 0
#define ZIPFS_DEFLATED 8
#define ZIPFS_BZIP2 12
#define ZIPFS_LZMA 14
#define ZIPFS_ZSTD 93
#define ZIPFS_XZ 95
int32_t ZEL_CALL zipfsReadsMethod(int32_t method);

/* The most a stream of LZMA, xz or zstd may have the pair hold for its
 * window or dictionary, for each stub reading it: 128 MiB (zstd's own
 * default bound). */
#define ZIPFS_WINDOW_MAX 134217728u

/* Unmounts the archive mounted last under this name (as given to
 * zipfsMount): 0, or -1 with errno ENOENT. */
int ZEL_CALL zipfsUnmount(const char *archive);

/* Unmounts every archive. */
void ZEL_CALL zipfsUnmountAll(void);

/* One name in a listing: its last component, whether it is a folder, and
 * a file's size (0 for a folder). Return nonzero to stop the listing. */
typedef int(ZEL_CALL *zipfsListFn)(void *context, const char *name, int32_t isFolder, int64_t size);

/* Calls fn once for each name directly in folder ("" or NULL: the root; a
 * trailing '/' is ignored) across every mounted archive, merged: each name
 * once, as an open would find it (the archive mounted last that has it
 * says whether it is a file and gives its size), and the first component
 * of a mount point beneath folder as a folder. In the order of the names'
 * bytes. Only names that open are listed: an entry the directory shows
 * will never open (encrypted, of a method this build does not read, a
 * symbolic link, sizes that cannot hold) is left out, and hides the name
 * in archives mounted before it, as it does from an open; its status says
 * why. The mounts are taken at the call; fn may call this pair. 0, also
 * when fn stopped it; or -1 with errno ENOENT (no mounted archive has the
 * folder), ENOTDIR (it is a file), EINVAL (fn null), ENOMEM.
 *
 * An archive's first listing indexes its folders' names: a pointer for
 * each name and a node for each folder, within the bound above. A listing
 * that fails (ENOMEM) leaves no part of the index behind. */
int ZEL_CALL zipfsList(const char *folder, zipfsListFn fn, void *context);

/* What path is in the mounted archives, as an open would find it: 0 with
 * *isFolder and *size set (either may be null), or -1 with the errno
 * zipfsStubCreate would give for a name that is not there (ENOENT,
 * ENOTDIR), or for an entry that the directory shows will never open
 * (ENOTSUP: encrypted, or a method zipfsReadsMethod denies; ELOOP: a
 * symbolic link; EBADMSG: sizes that cannot hold), EINVAL, ENOMEM. So a
 * listing, a status and an open agree on every such entry. Damage found
 * only by reading (a local header that does not match, a stream that does
 * not check out) fails the open or the read alone. */
int ZEL_CALL zipfsStat(const char *path, int32_t *isFolder, int64_t *size);

/* One archive, open but not mounted, for a host that keeps its own order of
 * archives (the search path does): what zipfsMount opens, without the
 * mount. NULL with errno as zipfsMount's. zipfsClose lets it go; stubs on
 * its entries keep it open until they are deleted. Names are the entries'
 * own ("dir/f.txt"). */
typedef struct zipfsArchive zipfsArchive;
zipfsArchive *ZEL_CALL zipfsOpen(const char *archive, zelCreateStubFn create, zelDeleteStubFn del);
void ZEL_CALL zipfsClose(zipfsArchive *archive);
/* As zipfsSetReaders, for this archive (EINVAL for a null one too). */
int ZEL_CALL zipfsArchiveSetReaders(zipfsArchive *archive, int32_t readers);
/* As zipfsStubCreate, in this archive alone; delete with zipfsStubDelete. */
zelStub *ZEL_CALL zipfsOpenEntry(zipfsArchive *archive, const char *name, int32_t mode);
/* As zipfsList and zipfsStat, in this archive alone. */
int ZEL_CALL zipfsListArchive(zipfsArchive *archive, const char *folder, zipfsListFn fn, void *context);
/* As zipfsListArchive, and the entries that never open too, each with
 * isFolder -1 and the cause its status gives as size (as
 * confineFolderListAll lists what it refuses): for a host that shows what
 * it cannot read, or that lets it hide the same name elsewhere. */
int ZEL_CALL zipfsListArchiveAll(zipfsArchive *archive, const char *folder, zipfsListFn fn, void *context);
int ZEL_CALL zipfsStatArchive(zipfsArchive *archive, const char *name, int32_t *isFolder, int64_t *size);

zelStub *ZEL_CALL zipfsStubCreate(const char *path, int32_t mode);

/* Accepts NULL, and leaves alone a record that is not this pair's. */
void ZEL_CALL zipfsStubDelete(zelStub *stub);

#ifdef __cplusplus
}
#endif

#endif
