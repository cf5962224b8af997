// What only the Windows tests need: UTF-16 names, and a way to stand between
// the DLL and the C runtime it imports, so a test sees (or fails) exactly the
// calls the library makes, whichever runtime it was built for.
#ifndef ZELIOSTUB_TESTS_WIN32_H
#define ZELIOSTUB_TESTS_WIN32_H

#include <string>
#include <windows.h>

namespace zeltest {

std::wstring widen(const std::string &utf8);

// The loaded zelIOStub.dll; null if none is.
HMODULE libraryModule();

// Points the module's import slot for `function` (from whichever DLL it
// comes) at `replacement`; returns what was there, or null if the module
// imports no such name.
// Points the module's import of function at replacement; the import's old
// target. A null replacement changes nothing and only answers.
void *patchImport(HMODULE module, const char *function, void *replacement);

// One patched import of the library, put back on destruction.
class ImportPatch {
public:
    ImportPatch(const char *function, void *replacement)
        : function_(function), original_(patchImport(libraryModule(), function, replacement)) {}
    ~ImportPatch() {
        if (original_ != nullptr) {
            patchImport(libraryModule(), function_, original_);
        }
    }
    ImportPatch(const ImportPatch &) = delete;
    ImportPatch &operator=(const ImportPatch &) = delete;

    // What the slot held: the runtime's function; null if not imported.
    void *original() const { return original_; }

private:
    const char *function_;
    void *original_;
};

} // namespace zeltest

#endif
