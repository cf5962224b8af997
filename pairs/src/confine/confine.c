/* The confined pair: names checked here, opened beneath the root by the
 * platform's file, and served through C streams as the standard pair's are. */
#include <zelIOStub/confine.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

/* Serves files beneath a held root folder as stubs of C callbacks, and runs folder operations
   beneath such a root. A name passes the syntax, platform and UTF-8 checks before any platform
   call sees it, and a refusal leaves its cause through confineRefuse. Opening then picks a row of
   this table by mode code, and the resulting stream lives in a heap record that the callbacks get
   back as their handle. Stubs come either from the process-wide root, which confineSetRoot must
   have set first, or from a folder object with its own root. Listings are gathered whole and
   sorted before the caller sees an entry. */
static const confineMode modes[8] = {
    {"rb", 1, 0, 0, 0, 0},  {"wb", 0, 1, 1, 1, 0},  {"ab", 0, 1, 1, 0, 1},  {"rb+", 1, 1, 0, 0, 0},
    {"wb+", 1, 1, 1, 1, 0}, {"ab+", 1, 1, 1, 0, 1}, {"rb", 1, 0, 0, 0, 0},  {"rb", 1, 0, 0, 0, 0},
};

/* One allocation holds both the stub and its state, so the pointer given to the host dies with the
   record. The reads and writes flags are copied from the mode row because the callbacks cannot ask
   the stream for them. */
typedef struct confined {
    zelStub stub; /* handed to the host; its handle is this whole record */
    FILE *stream;
    int reads;
    int writes;
} confined;

static confined *confinedOf(void *handle) {
    return (confined *)handle;
}

static int32_t ZEL_CALL confineRead(void *handle, void *buffer, int32_t length) {
    confined *c = confinedOf(handle);
    if (length <= 0) {
        return 0;
    }
    /* If fread failed here it could set the stream's error indicator, and the write-back check in
       confineSeekCb would then report -1 although no write had failed. */
    if (!c->reads) {
        errno = EBADF; /* as the stream answers, without its error indicator */
        return 0;
    }
    return (int32_t)fread(buffer, 1, (size_t)length, c->stream);
}

static int32_t ZEL_CALL confineWrite(void *handle, const void *data, int32_t length) {
    /* A negative length must stop here, since the cast to size_t would turn it into a huge count.
       A short count means failure and leaves the error indicator set for confineSeekCb to find. */
    return length <= 0 ? 0 : (int32_t)fwrite(data, 1, (size_t)length, confinedOf(handle)->stream);
}

static int32_t ZEL_CALL confineTellCb(void *handle) {
    const int64_t position = confineTell(confinedOf(handle)->stream);
    /* The stub's position is 32 bits wide: 2147483647 is returned as it is, 2147483648 becomes -1.
       Only the report fails; the stream stays where it was. */
    return position < 0 || position > INT32_MAX ? -1 : (int32_t)position;
}

/* seek(handle, 0, SEEK_CUR) is the write-back check, and stays failed once
 * any call of a stub that writes has failed, as with the standard pair. */
static int32_t ZEL_CALL confineSeekCb(void *handle, int32_t offset, int32_t origin) {
    confined *c = confinedOf(handle);
    const int moved = confineSeek(c->stream, offset, origin);
    /* The seek has already run, so buffered output has been pushed out before ferror is asked. Any
       other seek returns its own result, whatever the indicator says. */
    if (moved != 0 || !c->writes || offset != 0 || origin != SEEK_CUR || ferror(c->stream) == 0) {
        return moved;
    }
    errno = EIO;
    return -1;
}

static int32_t ZEL_CALL confineEof(void *handle) {
    return feof(confinedOf(handle)->stream);
}

/* Strict UTF-8, as the standard pair takes names: no overlong forms, no
 * surrogates, nothing above U+10FFFF. */
static int utf8Ok(const unsigned char *s) {
    while (*s != 0) {
        unsigned lo = 0x80, hi = 0xBF;
        int more;
        if (*s < 0x80) {
            ++s;
            continue;
        }
        /* Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to the
           refusal, as do stray continuation bytes. */
        if (*s >= 0xC2 && *s <= 0xDF) {
            more = 1;
        } else if (*s >= 0xE0 && *s <= 0xEF) {
            more = 2;
            /* The second byte's range carries the special cases: E0 9F 80 is refused as overlong
               because lo is 0xA0, and ED A0 80, the surrogate U+D800, because hi is 0x9F. */
            lo = *s == 0xE0 ? 0xA0 : lo;
            hi = *s == 0xED ? 0x9F : hi;
        } else if (*s >= 0xF0 && *s <= 0xF4) {
            more = 3;
            lo = *s == 0xF0 ? 0x90 : lo;
            hi = *s == 0xF4 ? 0x8F : hi;
        } else {
            return 0;
        }
        if (s[1] < lo || s[1] > hi) {
            return 0;
        }
        /* Steps over the lead and the checked second byte, then tests the remaining more - 1
           bytes. A truncated sequence stops at the terminating NUL, which is no continuation byte,
           so nothing beyond it is read. */
        for (s += 2; --more > 0; ++s) {
            if ((*s & 0xC0u) != 0x80u) {
                return 0;
            }
        }
    }
    return 1;
}

/* A name the pair serves: relative, '/'-separated, no empty, "." or ".."
 * component, no '\\' or ':', each component as the platform takes it: 0,
 * or the cause of its refusal. */
static int nameCause(const char *name) {
    const char *at = name;
    if (*name == '\0') {
        return EINVAL;
    }
    if (strlen(name) > CONFINE_NAME_MAX) {
        return ENAMETOOLONG;
    }
    for (;;) {
        const char *end = at;
        int cause;
        while (*end != '\0' && *end != '/') {
            if (*end == '\\' || *end == ':') {
                return EINVAL;
            }
            ++end;
        }
        /* An empty component covers a leading, doubled or trailing slash: for "a/" the last round
           starts on the NUL, so end equals at. */
        if (end == at || (end - at == 1 && at[0] == '.') || (end - at == 2 && at[0] == '.' && at[1] == '.')) {
            return EINVAL;
        }
        cause = confineComponentCause(at, (size_t)(end - at));
        if (cause != 0) {
            return cause;
        }
        if (*end == '\0') {
            return 0;
        }
        at = end + 1;
    }
}

int ZEL_CALL confineNameCause(const char *name) {
    const int cause = name == NULL ? EINVAL : nameCause(name);
    if (cause != 0) {
        return cause;
    }
    /* UTF-8 is checked last, so a name that is both malformed and contains a backslash answers
       EINVAL, not EILSEQ. */
    return utf8Ok((const unsigned char *)name) ? 0 : EILSEQ;
}

/* The process-wide root of confineSetRoot. */
static confineRoot *processRoot = NULL;

struct confineFolder {
    confineRoot *root;
};

int ZEL_CALL confineSetRoot(const char *rootUtf8) {
    confineRoot *opened;
    if (rootUtf8 == NULL || *rootUtf8 == '\0') {
        confineRefuse(EINVAL);
        return -1;
    }
    /* The new root is opened before the old one is closed, so a failed call leaves the previous
       root in service. */
    opened = confineRootOpen(rootUtf8);
    if (opened == NULL) {
        return -1;
    }
    confineRootClose(processRoot);
    processRoot = opened;
    return 0;
}

/* A name for the calls that take the root itself too (""): 0, or the cause
 * of its refusal, left. */
static int refused(const char *name, int rootToo) {
    /* Only a non-null empty name gets the exemption; NULL still goes to confineNameCause and comes
       back as EINVAL. */
    const int cause = name != NULL && rootToo && *name == '\0' ? 0 : confineNameCause(name);
    if (cause != 0) {
        confineRefuse(cause);
        return 1;
    }
    return 0;
}

static zelStub *createIn(confineRoot *root, const char *name, int32_t mode) {
    static const zelStub callbacks = {confineRead, confineWrite, confineTellCb, confineSeekCb, confineEof, NULL};
    /* Only the low three bits count: 9 selects row 1 ("wb"), and -1 selects row 7 ("rb"). The
       unsigned cast and the mask keep the index within the eight rows. */
    const confineMode *m = &modes[(uint32_t)mode & 7u];
    confined *c;
    FILE *stream;
    if (refused(name, 0)) {
        return NULL;
    }
    /* The record first: a code that creates or truncates must not cost a
     * file its contents and then fail for memory. */
    c = (confined *)malloc(sizeof *c);
    if (c == NULL) {
        confineRefuse(ENOMEM);
        return NULL;
    }
    stream = confineOpen(root, name, m);
    if (stream == NULL) {
        /* free may overwrite errno, so the open's cause is carried across it. */
        const int failed = errno;
        free(c);
        errno = failed;
        return NULL;
    }
    c->stub = callbacks;
    c->stub.handle = c;
    c->stream = stream;
    c->reads = m->reads;
    c->writes = m->writes;
    return &c->stub;
}

zelStub *ZEL_CALL confineStubCreate(const char *name, int32_t mode) {
    return createIn(processRoot, name, mode);
}

confineFolder *ZEL_CALL confineFolderOpen(const char *rootUtf8) {
    confineFolder *folder;
    if (rootUtf8 == NULL || *rootUtf8 == '\0') {
        confineRefuse(EINVAL);
        return NULL;
    }
    folder = (confineFolder *)malloc(sizeof *folder);
    if (folder == NULL) {
        confineRefuse(ENOMEM);
        return NULL;
    }
    folder->root = confineRootOpen(rootUtf8);
    if (folder->root == NULL) {
        const int cause = errno;
        free(folder);
        errno = cause;
        return NULL;
    }
    return folder;
}

void ZEL_CALL confineFolderClose(confineFolder *folder) {
    if (folder != NULL) {
        confineRootClose(folder->root);
        free(folder);
    }
}

zelStub *ZEL_CALL confineFolderStubCreate(confineFolder *folder, const char *name, int32_t mode) {
    if (folder == NULL) {
        confineRefuse(EINVAL);
        return NULL;
    }
    return createIn(folder->root, name, mode);
}

/* A listing gathered from the platform, then sorted and handed over. */
typedef struct entry {
    char *name;
    int folder;
    int64_t size;
} entry;

typedef struct listing {
    entry *entries;
    size_t count, capacity;
} listing;

/* Returning nonzero makes confineListAt stop with ENOMEM. The name must be NUL-terminated, as
   length + 1 bytes are copied. Capacity goes 16, 32, 64, and count rises only once an entry is
   complete, so listIn never frees a half-made one. */
static int gather(void *context, const char *name, size_t length, int folder, int64_t size) {
    listing *l = (listing *)context;
    if (l->count == l->capacity) {
        const size_t more = l->capacity != 0 ? 2 * l->capacity : 16;
        entry *grown = (entry *)realloc(l->entries, more * sizeof *grown);
        if (grown == NULL) {
            return 1;
        }
        l->entries = grown;
        l->capacity = more;
    }
    l->entries[l->count].name = (char *)malloc(length + 1);
    if (l->entries[l->count].name == NULL) {
        return 1;
    }
    memcpy(l->entries[l->count].name, name, length + 1);
    l->entries[l->count].folder = folder;
    l->entries[l->count].size = size;
    ++l->count;
    return 0;
}

/* Orders by byte value, independent of locale: "B" sorts before "a". */
static int byName(const void *a, const void *b) {
    return strcmp(((const entry *)a)->name, ((const entry *)b)->name);
}

static int listIn(confineFolder *folder, const char *name, confineListFn fn, void *context, int refusedToo) {
    listing l = {NULL, 0, 0};
    size_t i;
    int rc, stopped = 0;
    if (folder == NULL || fn == NULL) {
        confineRefuse(EINVAL);
        return -1;
    }
    if (refused(name, 1)) {
        return -1;
    }
    rc = confineListAt(folder->root, name, gather, &l);
    if (rc == 0 && l.count > 1) {
        qsort(l.entries, l.count, sizeof *l.entries, byName);
    }
    /* Runs to the end even after a failed listing or a stop by fn, because it also frees the
       names. A name is therefore valid only during its fn call, and a stop by fn still returns 0. */
    for (i = 0; i < l.count; ++i) {
        /* A negative folder marks an entry an open would refuse, with the cause in size; only
           confineFolderListAll passes those on. */
        if (rc == 0 && !stopped && (refusedToo || l.entries[i].folder >= 0)) {
            stopped = fn(context, l.entries[i].name, l.entries[i].folder, l.entries[i].size) != 0;
        }
        free(l.entries[i].name);
    }
    free(l.entries);
    return rc;
}

int ZEL_CALL confineFolderList(confineFolder *folder, const char *name, confineListFn fn, void *context) {
    return listIn(folder, name, fn, context, 0);
}

int ZEL_CALL confineFolderListAll(confineFolder *folder, const char *name, confineListFn fn, void *context) {
    return listIn(folder, name, fn, context, 1);
}

int ZEL_CALL confineFolderStamp(confineFolder *folder, const char *name, uint64_t *stamp) {
    if (folder == NULL || stamp == NULL) {
        confineRefuse(EINVAL);
        return -1;
    }
    return refused(name, 1) || confineStampAt(folder->root, name, stamp) != 0 ? -1 : 0;
}

/* Either output may be NULL, and both are left untouched on failure. */
int ZEL_CALL confineFolderStat(confineFolder *folder, const char *name, int32_t *isFolder, int64_t *size) {
    int isDir = 0;
    int64_t bytes = 0;
    if (folder == NULL) {
        confineRefuse(EINVAL);
        return -1;
    }
    if (refused(name, 1) || confineStatAt(folder->root, name, &isDir, &bytes) != 0) {
        return -1;
    }
    if (isFolder != NULL) {
        *isFolder = isDir;
    }
    if (size != NULL) {
        *size = bytes;
    }
    return 0;
}

int ZEL_CALL confineFolderMakeFolder(confineFolder *folder, const char *name) {
    if (folder == NULL) {
        confineRefuse(EINVAL);
        return -1;
    }
    return refused(name, 0) ? -1 : confineMakeFoldersAt(folder->root, name);
}

int ZEL_CALL confineFolderRemove(confineFolder *folder, const char *name) {
    if (folder == NULL) {
        confineRefuse(EINVAL);
        return -1;
    }
    return refused(name, 0) ? -1 : confineRemoveAt(folder->root, name);
}

int ZEL_CALL confineFolderRename(confineFolder *folder, const char *from, const char *to) {
    if (folder == NULL) {
        confineRefuse(EINVAL);
        return -1;
    }
    /* Both names are checked before the platform is called, so a bad target refuses the rename
       with nothing moved. */
    return refused(from, 0) || refused(to, 0) ? -1 : confineRenameAt(folder->root, from, to);
}

void ZEL_CALL confineStubDelete(zelStub *stub) {
    if (stub != NULL) {
        /* The stub lies inside the record freed below, so it must not be used again, and its
           handle must still be the one createIn set. */
        confined *c = confinedOf(stub->handle);
        (void)fclose(c->stream); /* a host that must know checks with seek(handle, 0, SEEK_CUR) first */
        free(c);
    }
}
