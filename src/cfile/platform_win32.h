// Windows-only part of the seam, declared apart so its test can reach it.
#ifndef ZELIOSTUB_CFILE_PLATFORM_WIN32_H
#define ZELIOSTUB_CFILE_PLATFORM_WIN32_H

#include <cstddef>

namespace zel::cfile {

// The name _wfopen is given for a converted name. Windows limits the
// absolute form of a name, relative ones included, to MAX_PATH unless the
// host's manifest opts in to long paths, which a DLL cannot do. So every name
// is resolved (in the process: GetFullPathNameW makes no system call), and
// from MAX_PATH on its absolute extended-length form is used (\\?\C:\..., or
// \\?\UNC\server\share\... for \\server\share\...); a shorter one passes as
// given, as does a name already in \\?\ or \\.\ form or one that cannot be
// resolved (the system then answers for it). The absolute form is held here,
// on the stack where it fits.
class OpenableName {
public:
    // The buffer is left unfilled: GetFullPathNameW writes it before it is read.
    // cppcheck-suppress uninitMemberVar
    OpenableName() = default;
    ~OpenableName();
    OpenableName(const OpenableName &) = delete;
    OpenableName &operator=(const OpenableName &) = delete;

    // The name to open; null only when memory for an absolute form too long
    // for the stack cannot be had.
    const wchar_t *resolve(const wchar_t *name);

private:
    static constexpr std::size_t kRoom = 8;   // L"\\\\?\\UNC\\" in front
    static constexpr std::size_t kLocal = 520; // 2 * MAX_PATH; the frame stays under a page
    wchar_t local_[kRoom + kLocal];
    wchar_t *heap_ = nullptr;
};

} // namespace zel::cfile

#endif
