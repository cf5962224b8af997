/* The confined pair: names checked here, opened beneath the root by the
 * platform's file, and served through C streams as the standard pair's are. */
#include <zelIOStub/confine.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform.h"

static const confineMode modes[8] = {
    {"rb", 1, 0, 0, 0, 0},  {"wb", 0, 1, 1, 1, 0},  {"ab", 0, 1, 1, 0, 1},  {"rb+", 1, 1, 0, 0, 0},
    {"wb+", 1, 1, 1, 1, 0}, {"ab+", 1, 1, 1, 0, 1}, {"rb", 1, 0, 0, 0, 0},  {"rb", 1, 0, 0, 0, 0},
};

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
    if (!c->reads) {
        errno = EBADF; /* as the stream answers, without its error indicator */
        return 0;
    }
    return (int32_t)fread(buffer, 1, (size_t)length, c->stream);
}

static int32_t ZEL_CALL confineWrite(void *handle, const void *data, int32_t length) {
    return length <= 0 ? 0 : (int32_t)fwrite(data, 1, (size_t)length, confinedOf(handle)->stream);
}

static int32_t ZEL_CALL confineTellCb(void *handle) {
    const int64_t position = confineTell(confinedOf(handle)->stream);
    return position < 0 || position > INT32_MAX ? -1 : (int32_t)position;
}

/* seek(handle, 0, SEEK_CUR) is the write-back check, and stays failed once
 * any call of a stub that writes has failed, as with the standard pair. */
static int32_t ZEL_CALL confineSeekCb(void *handle, int32_t offset, int32_t origin) {
    confined *c = confinedOf(handle);
    const int moved = confineSeek(c->stream, offset, origin);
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
        if (*s >= 0xC2 && *s <= 0xDF) {
            more = 1;
        } else if (*s >= 0xE0 && *s <= 0xEF) {
            more = 2;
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
    for (;;) {
        const char *end = at;
        int cause;
        while (*end != '\0' && *end != '/') {
            if (*end == '\\' || *end == ':') {
                return EINVAL;
            }
            ++end;
        }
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

int ZEL_CALL confineSetRoot(const char *rootUtf8) {
    if (rootUtf8 == NULL || *rootUtf8 == '\0') {
        confineRefuse(EINVAL);
        return -1;
    }
    return confineRootOpen(rootUtf8);
}

zelStub *ZEL_CALL confineStubCreate(const char *name, int32_t mode) {
    static const zelStub callbacks = {confineRead, confineWrite, confineTellCb, confineSeekCb, confineEof, NULL};
    const confineMode *m = &modes[(uint32_t)mode & 7u];
    confined *c;
    FILE *stream;
    const int cause = name == NULL ? EINVAL : nameCause(name);
    if (cause != 0) {
        confineRefuse(cause);
        return NULL;
    }
    if (!utf8Ok((const unsigned char *)name)) {
        confineRefuse(EILSEQ);
        return NULL;
    }
    /* The record first: a code that creates or truncates must not cost a
     * file its contents and then fail for memory. */
    c = (confined *)malloc(sizeof *c);
    if (c == NULL) {
        confineRefuse(ENOMEM);
        return NULL;
    }
    stream = confineOpen(name, m);
    if (stream == NULL) {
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

void ZEL_CALL confineStubDelete(zelStub *stub) {
    if (stub != NULL) {
        confined *c = confinedOf(stub->handle);
        (void)fclose(c->stream); /* a host that must know checks with seek(handle, 0, SEEK_CUR) first */
        free(c);
    }
}
