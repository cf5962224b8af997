// The search path's promises under names and layers made by the input,
// names folding or not as it says: a folder layer (files made in it
// through the confined pair, so only where its rules let them), up to four
// archives of entries named by the input (so the index holds rings of
// several, mixed folders and files), and the in-memory files as the write
// layer, under mount points of the input's, in front or behind.
// Then calls on names of the input, and after each: every listed name is
// one component, stats as listed and opens (a file, of its size) or lists
// (a folder) from its layer; an open and a status answer a name alike;
// nothing outside the write layer changes.
#include <zelIOStub.h>
#include <zelIOStub/confine.h>
#include <zelIOStub/memfs.h>
#include <zelIOStub/searchfs.h>

#include "../tests/support/zipwriter.h"
#include "scratch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void broken(const char *what, const std::string &name) {
    std::fprintf(stderr, "%s: \"%s\"\n", what, name.c_str());
    std::abort();
}

// A name of up to 31 bytes from a small alphabet that holds every kind of
// trouble: separators of both kinds, dots, a drive's ':', a byte past ASCII.
std::string nameFrom(Input &in) {
    static const char alphabet[] = {'a', 'b', '/', '/', '.', '\\', ':', 'C', ' ', '\xC3', '\xA9', 'x', 'A', 'c', '\x89'};
    const std::size_t length = in.u8() % 32u;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
        name.push_back(alphabet[in.u8() % sizeof alphabet]);
    }
    return name;
}

struct Seen {
    std::string name;
    bool folder;
    int64_t size;
    int32_t layer;
};

int ZEL_CALL collect(void *context, const char *name, int32_t isFolder, int64_t size, int32_t layer) {
    static_cast<std::vector<Seen> *>(context)->push_back({name, isFolder != 0, size, layer});
    return 0;
}

void listingsAgree(const std::string &folder, int depth) {
    std::vector<Seen> seen;
    if (searchfsList(folder.c_str(), collect, &seen) != 0) {
        broken("a folder listed as one does not list", folder);
    }
    for (const Seen &entry : seen) {
        const std::string path = folder.empty() ? entry.name : folder + "/" + entry.name;
        if (entry.name.empty() || entry.name.find('/') != std::string::npos || confineNameCause(entry.name.c_str()) != 0) {
            broken("a listed name is not one component the rule takes", path);
        }
        int32_t isFolder = -1, layer = -1;
        int64_t size = -1;
        if (searchfsStat(path.c_str(), &isFolder, &size, &layer) != 0 || (isFolder != 0) != entry.folder ||
            size != entry.size || layer != entry.layer) {
            broken("a listed name stats otherwise", path);
        }
        if (entry.folder) {
            if (depth < 6) {
                listingsAgree(path, depth + 1);
            }
            continue;
        }
        zelStub *s = searchfsStubCreate(path.c_str(), 0);
        if (s == nullptr) {
            broken("a listed file does not open", path);
        }
        const int64_t opened = s->seek(s->handle, 0, SEEK_END) == 0 ? s->tell(s->handle) : -1;
        searchfsStubDelete(s);
        if (opened != entry.size) {
            broken("a listed file opens at another size", path);
        }
    }
}

// An open with code 0 and a status give the same answer.
void answersAgree(const std::string &name) {
    int32_t isFolder = 0;
    errno = 0;
    const int stat = searchfsStat(name.c_str(), &isFolder, nullptr, nullptr) == 0 ? 0 : errno;
    errno = 0;
    zelStub *s = searchfsStubCreate(name.c_str(), 0);
    const int open = s != nullptr ? 0 : errno;
    searchfsStubDelete(s);
    if (stat == 0 ? open != (isFolder != 0 ? EISDIR : 0) : open != stat) {
        broken("an open and a status answer a name otherwise", name);
    }
}

// Every name in the layer's folder, with its size: what no call may change.
std::string folderState;
std::string stateOf(const std::string &dir) {
    folderState.clear();
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *info, int, struct FTW *) {
            folderState += std::string(path) + " " + std::to_string(static_cast<long long>(info->st_size)) + "\n";
            return 0;
        },
        8, FTW_PHYS);
    return folderState;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in{data, size};
    const std::string dir = scratch() + "/layer";
    removeScratch(dir);
    if (mkdir(dir.c_str(), 0700) != 0) {
        return 0;
    }
    searchfsUnmountAll();
    memfsClear();
    searchfsSetFoldCase((in.u8() & 1u) != 0 ? 1 : 0);

    // The folder's files, made under its rules, and the archives' entries.
    confineFolder *folder = confineFolderOpen(dir.c_str());
    const unsigned archives = 1 + in.u8() % 4u;
    std::vector<std::vector<ziptest::Item>> items(archives);
    for (unsigned n = in.u8() % 16u; n > 0; --n) {
        const std::string name = nameFrom(in);
        if ((in.u8() & 1u) != 0) {
            if ((in.u8() & 1u) != 0) {
                confineFolderMakeFolder(folder, name.c_str());
            } else if (zelStub *s = confineFolderStubCreate(folder, name.c_str(), 1)) {
                s->write(s->handle, name.data(), static_cast<std::int32_t>(name.size()));
                confineStubDelete(s);
            }
        } else {
            ziptest::Item item;
            item.name = name;
            item.bytes = name + name;
            item.method = static_cast<uint16_t>((in.u8() & 1u) != 0 ? 8 : 0);
            item.utf8 = true;
            items[in.u8() % archives].push_back(item);
        }
    }
    confineFolderClose(folder);
    searchfsMountFolder(dir.c_str(), nameFrom(in).c_str(), 0);
    // Under names the search path never gives the in-memory layer.
    std::vector<std::string> packs;
    for (unsigned a = 0; a < archives; ++a) {
        packs.push_back(ziptest::build(items[a]));
        const std::string pack = "pack:" + std::to_string(a);
        memfsPut(pack.c_str(), packs[a].data(), static_cast<std::int32_t>(packs[a].size()));
        searchfsMountArchive(pack.c_str(), memfsStubCreate, memfsStubDelete, nameFrom(in).c_str(), in.u8() & 1u);
    }
    const int32_t memory = searchfsMountMemory(nameFrom(in).c_str(), 0);
    searchfsSetWriteLayer(memory);

    const std::string before = stateOf(dir);
    listingsAgree("", 0);
    while (in.more()) {
        const unsigned op = in.u8() % 6u;
        const std::string name = nameFrom(in);
        switch (op) {
        case 0: answersAgree(name); break;
        case 1:
            if (zelStub *s = searchfsStubCreate(name.c_str(), 1 + in.u8() % 5u)) {
                s->write(s->handle, "w", 1);
                searchfsStubDelete(s);
            }
            break;
        case 2: searchfsMakeFolder(name.c_str()); break;
        case 3: searchfsRemove(name.c_str()); break;
        case 4: searchfsRename(name.c_str(), nameFrom(in).c_str()); break;
        default: {
            std::vector<Seen> seen;
            searchfsList(name.c_str(), collect, &seen);
            break;
        }
        }
        if (stateOf(dir) != before) {
            broken("a call changed a read layer", name);
        }
        for (unsigned a = 0; a < archives; ++a) {
            if (memfsGet(("pack:" + std::to_string(a)).c_str(), nullptr, 0) != static_cast<std::int32_t>(packs[a].size())) {
                broken("a call changed an archive", name);
            }
        }
        listingsAgree("", 0);
    }
    searchfsUnmountAll();
    searchfsSetFoldCase(0);
    memfsClear();
    return 0;
}
