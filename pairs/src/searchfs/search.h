// How the search path answers a name from what is mounted: the layers
// that may answer it, asked in the search order, the first answer
// deciding. Every function may throw std::bad_alloc.
#ifndef ZELIOSTUB_SEARCHFS_SEARCH_H
#define ZELIOSTUB_SEARCHFS_SEARCH_H

#include <zelIOStub/searchfs.h>

#include "mounts.h"

#include "../common/shared.h"

#include <memory>
#include <string>

namespace searchfs {

// A name as the layers get it, without leading or trailing '/': 0, or why
// it is refused. One rule for every layer, the confined pair's: so no
// layer is asked for a name outside itself ('\\', a drive, "..") and every
// layer answers a name alike, whatever it would take on its own.
int cleaned(const char *path, std::string &out);

// Where name lies against a mount point, as liesAt says; where names fold,
// the point's components and the name's are matched folded (rest: the
// name's own components beneath the point, or the point's next one).
zelpairs::Lies locate(bool fold, const std::string &point, const std::string &name, std::string &rest);

// The first layer that has name, what it is and its size: 0 (found null
// where only the top answers), or a cause.
int find(const View &view, const std::string &name, Layer *&found, bool &folder, int64_t &size);

// A stub of the first layer that opens name for reading, with that layer:
// null with cause where none does.
zelStub *openToRead(const View &view, const std::string &name, int32_t mode, std::shared_ptr<Layer> &layer,
                    int &cause);

// Whether the write layer may take name, asked of the layers in the search
// order as an open asks them: 0, or the cause (EROFS: only a read layer
// has it; a folder there is taken where folderOk).
int mayWrite(const View &view, const std::string &name, Layer &write, bool folderOk);

// The write layer's own spelling of rest: where names fold, each existing
// component as the layer has it, those it lacks as given.
std::string ownSpelling(const View &view, Layer &layer, const std::string &rest);

// The merged listing of folder, as searchfsList gives it.
int list(const View &view, const std::string &folder, searchfsListFn fn, void *context);

} // namespace searchfs

#endif
