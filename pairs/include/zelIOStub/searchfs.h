/*
 * A search path for zelIOStub: one create/delete pair over layers, each
 * serving names beneath a mount point ("" is the top): folders (with every
 * rule of the confined pair: no link followed, no mount crossed, no name
 * out), zip archives (read through any pair, as zipfsMount reads them), the
 * in-memory pair's files, and any host pair. A name opens from the first
 * layer, in the search path's order, that has it; a code that writes goes
 * to the write layer whose mount point holds the name.
 *
 * Names: '/'-separated UTF-8, relative; a leading or trailing '/' is
 * ignored, and "" is the top: a folder whatever is mounted (it stats as
 * one, of layer 0 when no layer serves it, and opens nothing: EISDIR). One
 * rule holds for every name, on every platform and before any layer sees
 * it, whatever a layer would take on its own: the confined pair's
 * (confineNameCause, confine.h). Empty components, "." and "..", a '\' or
 * a ':' (so no drive, device or "\\?\" prefix) are refused with EINVAL,
 * a name that is not UTF-8 with EILSEQ, and a component of more than 255
 * bytes, or a name of more than SEARCHFS_NAME_MAX, with ENAMETOOLONG; on
 * Windows also the device names (CON, NUL, COM1, ...) and a component
 * ending in a dot or a space (EINVAL), and a component of more than 255
 * UTF-16 units. So no layer is asked for a name outside itself, and every
 * call answers a name alike. A layer at "data" serves "data/x" as its own
 * "x"; the components of a mount point are folders above it.
 *
 * The first layer, in the search order, that answers a name decides it:
 * where it has the name, that is the name (a file or a folder); where it
 * refuses it with anything but ENOENT (ENOTDIR under a file, ELOOP for a
 * link in a folder layer, ENOTSUP for an archive's entry that is encrypted
 * or of a method this build does not read, ...), that refusal is the
 * answer of an open, a
 * status, a listing and every writing call alike (codes 1 to 5, a
 * make-folder, a remove, either name of a rename), though a write layer
 * behind it has the name, and no layer behind it is asked. An archive
 * layer answers ENOTDIR beneath its files, as a folder layer does; but where
 * a layer in front has a folder of that file's name, the folder decides,
 * and names beneath it are looked for further on.
 *
 * Layers: each mount returns the layer's number (1 and up, never reused);
 * atFront nonzero puts it before every other, zero after. Unmounting takes
 * a layer out; stubs open on it keep working, and it closes with the last.
 * A host pair's layer cannot list: its mount point lists as a folder, its
 * own names are not listed, and their status is found by opening them
 * (code 0). Where one lies in front of layers that list, each name they
 * list is asked of it as an open would ask it (one open each), and listed
 * as it answers.
 *
 * Writing: any number of folder and in-memory layers are write layers
 * (searchfsSetWritable; searchfsSetWriteLayer for one alone), each for the
 * names beneath its own mount point: saves in a folder at "saves",
 * settings in another at "config", a cache in memory at "cache". Codes 1
 * to 5 on a name go to the write layer whose mount point holds it (the
 * deepest, where points nest: "saves/cloud" before "saves"; of two at one
 * point, the first in the search order), and to nothing else; so do a
 * make-folder, a remove and a rename. Such a code on a name that no layer
 * has creates it there (codes 1, 2, 4, 5); on a name that write layer does
 * not have but a read layer does (another write layer too), it is refused
 * with EROFS, so a read-only copy is never taken for a writable one; on a
 * name a layer refuses, with that layer's cause; on a name beneath no
 * write layer's mount point, EROFS too. Copy on write is the host's: read
 * the old copy, write a new one under another name, rename it over the
 * old name (a rename lies in one write layer, and replaces in one step).
 * Each write layer is still a layer where the search order puts it: reads,
 * status and listings see it as any other.
 *
 * Listing: searchfsList merges the folder across every layer that lists:
 * each name once, as an open would find it (the first layer that has it
 * says what it is, its size and its layer), in the order of the names'
 * bytes. Every name listed is one component the name rule takes, stats as
 * listed, and opens (a file) or lists (a folder) from the layer listed:
 * a layer's names the rule refuses, and names a layer in front refuses
 * (a link in a folder layer, an archive's entry that never opens, as
 * zipfsStat says), are left out.
 *
 * Failures set errno: what the layer that answered set, or EINVAL (a null
 * or refused name), ENAMETOOLONG, EILSEQ, ENOENT (no layer has it), EROFS
 * (a write beneath no write layer), EISDIR, ENOTDIR, EXDEV (a rename
 * across layers), ENOMEM.
 *
 * Archives: their names cannot change while they are mounted, so one
 * index holds every archive layer's names (pointing at the archive's own
 * copies: about 40 bytes a name more, measured). A name leads through it
 * to the front-most archive that has it, or a file above it; the other
 * layers (folders, the in-memory files, host pairs) are asked in order,
 * those in front of that archive. So a status or an open costs the same
 * with 4,000 archives mounted as with ten, plus one ask of each other
 * layer in front; a listing asks the archives that have the folder. A
 * mount or an unmount adds or takes out the archive's names, and copies
 * the list of layers once.
 *
 * Threads: every function may be called from several threads at once.
 * Opens, status and listings take no lock of the search path's and write
 * no line another thread writes, but for the stub an open makes (it holds
 * its layer: that layer's count) and, where names fold, a folder or
 * in-memory layer's own lock on the names it keeps, taken where it lacks
 * a name. Each reads what is mounted as it was when the call began, and
 * sees a mount or an unmount made meanwhile, or not, whole. A
 * mount or unmount never waits for those calls (a layer's pair may mount
 * from within one); an unmounted layer closes once no call started
 * before its unmount still runs and no stub of it is open. One stub is
 * for one thread at a time.
 *
 * Compiled into the host from its sources (C++17, with the confined,
 * in-memory and zip pairs; CMake: zelIOStub::searchfs).
 */
#ifndef ZELIOSTUB_SEARCHFS_H
#define ZELIOSTUB_SEARCHFS_H

#include <zelIOStub.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest name, in bytes, after a leading and a trailing '/' are
 * dropped: as long as a confined folder takes. */
#define SEARCHFS_NAME_MAX 4095

/* A zip archive opened with create (code 0): its number, or -1 with the
 * errno zipfsMount gives. */
int32_t ZEL_CALL searchfsMountArchive(const char *archive, zelCreateStubFn create, zelDeleteStubFn del,
                                      const char *mountPoint, int32_t atFront);
/* How many stubs of its pair an archive layer reads through at once, as
 * zipfsSetReaders says (ZIPFS_READERS_DEFAULT to begin with): 0, or -1
 * with errno ENOENT (no such layer), EINVAL (not an archive layer, or
 * readers out of range), ENOMEM. */
int ZEL_CALL searchfsSetArchiveReaders(int32_t layer, int32_t readers);
/* A folder (UTF-8), held open as confineFolderOpen holds it: "point/x" is
 * its "x". Its number, or -1 with the errno confineFolderOpen gives. */
int32_t ZEL_CALL searchfsMountFolder(const char *folder, const char *mountPoint, int32_t atFront);
/* The in-memory pair's files: "point/x" is its file "x". */
int32_t ZEL_CALL searchfsMountMemory(const char *mountPoint, int32_t atFront);
/* A host pair, asked for names beneath the mount point as their rest
 * ("point/x" as "x"), for reading only. */
int32_t ZEL_CALL searchfsMountPair(zelCreateStubFn create, zelDeleteStubFn del, const char *mountPoint,
                                   int32_t atFront);
/* 0, or -1 with errno ENOENT (no such layer). A write layer unmounted is
 * a write layer no more. */
int ZEL_CALL searchfsUnmount(int32_t layer);
void ZEL_CALL searchfsUnmountAll(void);

/* Names match without regard to case where fold is 1, byte for byte
 * where it is 0 (to begin with): set while nothing is mounted. 0, or -1
 * with errno EBUSY (a layer is mounted), EINVAL (another value), ENOMEM.
 * Folding is Unicode's simple case folding (15.0, statuses C and S of
 * CaseFolding.txt), from a table built into the search path: the same on
 * every platform, with no locale ("I" folds to "i", never to a dotless
 * one; "ß" stays, "ẞ" folds to it). A name's components then match a
 * layer's names, and the components of mount points, when both fold
 * alike; where a folder holds several that do ("Readme.txt" and
 * "README.TXT"), the one spelt as asked wins, else the first in byte
 * order. Listings give each name once, as its layer stores it. A write,
 * make-folder, remove or rename takes the write layer's existing name (of
 * a file or a folder above it) that folds alike, and makes only what it
 * lacks, spelt as asked. A host pair's layer cannot list: it is asked for
 * names as given. A folder layer keeps each folder's names by their
 * folding while the folder's stamp stays (confineFolderStamp), so a name
 * it lacks costs it one more system call, not a listing; the in-memory
 * layer likewise while no name changes (memfsGeneration). On
 * Windows the file system folds a folder layer's names itself, whatever
 * this says, and by its own table, which may differ from Unicode's (the
 * dotless i, say): there a folder layer may answer names this table would
 * not match, and one folder cannot hold two names the system folds
 * alike. Listings follow it: folding off, a name of a layer behind such a
 * folder that folds (by the table) like one the folder lists is left out,
 * as the folder answers it. */
int ZEL_CALL searchfsSetFoldCase(int32_t fold);

/* Makes a mounted folder or in-memory layer a write layer (writes 1), or
 * no longer one (0), leaving the others as they are. 0, or -1 with errno
 * ENOENT (no such layer), EINVAL (a layer that cannot be written, or
 * writes neither 0 nor 1), ENOMEM. Unmounting a layer takes it out too.
 * Calls running on other threads see the write layers as they were when
 * they began, or as they are. */
int ZEL_CALL searchfsSetWritable(int32_t layer, int32_t writes);
/* The one write layer: layer becomes one and every other is taken out; 0
 * takes them all out. 0, or -1 with errno as searchfsSetWritable's. */
int ZEL_CALL searchfsSetWriteLayer(int32_t layer);

zelStub *ZEL_CALL searchfsStubCreate(const char *path, int32_t mode);
void ZEL_CALL searchfsStubDelete(zelStub *stub);

/* One name of a listing: its last component, whether it is a folder, a
 * file's size (0 for a folder), and the layer that serves it. Return
 * nonzero to stop the listing. */
typedef int(ZEL_CALL *searchfsListFn)(void *context, const char *name, int32_t isFolder, int64_t size,
                                      int32_t layer);
/* 0 (also when fn stopped it), or -1 with errno ENOENT (no layer has the
 * folder), ENOTDIR (the first that has it has a file), EINVAL, ENOMEM. */
int ZEL_CALL searchfsList(const char *folder, searchfsListFn fn, void *context);

/* What path is, without opening it: 0 with *isFolder, *size and *layer
 * set (any may be null), or -1 with errno ENOENT, EINVAL, ENOMEM. */
int ZEL_CALL searchfsStat(const char *path, int32_t *isFolder, int64_t *size, int32_t *layer);

/* In the name's write layer alone: make a folder (and those above it),
 * remove a file or an empty folder, rename a file or folder (replacing a
 * file at to in one step, as the confined and in-memory pairs' renames do;
 * in a folder layer durable when it returns 0, as confineFolderRename
 * says; the in-memory layer has nothing to sync and lasts as long as the
 * process). 0, or -1 with errno: the write layer's, or EROFS (no write
 * layer's mount point holds the name, or only a read layer has it; a
 * folder a read layer has is made in the write layer, so that files can
 * be written beneath it, but not over a read layer's file), EXDEV (a
 * rename whose to goes to another write layer, or to none: nothing is
 * changed). */
int ZEL_CALL searchfsMakeFolder(const char *path);
int ZEL_CALL searchfsRemove(const char *path);
int ZEL_CALL searchfsRename(const char *from, const char *to);

#ifdef __cplusplus
}
#endif

#endif
