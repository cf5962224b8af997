// How the search path answers a name from what is mounted: the layers
// that may answer it, asked in the search order, the first answer
// deciding. Every function may throw std::bad_alloc.
#ifndef ZELIOSTUB_SEARCHFS_SEARCH_H
#define ZELIOSTUB_SEARCHFS_SEARCH_H

#include <zelIOStub/searchfs.h>

#include "mounts.h"

#include <memory>
#include <string>

namespace searchfs {

// A name as the layers get it, without leading or trailing '/': 0, or why
// it is refused. One rule for every layer, the confined pair's: so no
// layer is asked for a name outside itself ('\\', a drive, "..") and every
// layer answers a name alike, whatever it would take on its own.
int cleaned(const char *path, std::string &out);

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

// The merged listing of folder, as searchfsList gives it.
int list(const View &view, const std::string &folder, searchfsListFn fn, void *context);

} // namespace searchfs

#endif
