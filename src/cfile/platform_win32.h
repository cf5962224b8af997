// Windows-only part of the seam, declared apart so its test can reach it.
#ifndef ZELIOSTUB_CFILE_PLATFORM_WIN32_H
#define ZELIOSTUB_CFILE_PLATFORM_WIN32_H

#include <cstddef>

namespace zel::cfile {

// The name to give _wfopen for a converted name of `units` UTF-16 units (not
// counting its NUL). Shorter than MAX_PATH: the name itself, untouched. From
// MAX_PATH on, where the plain form fails unless the host's manifest opts in
// to long paths: its absolute extended-length form (\\?\C:\..., or
// \\?\UNC\server\share\... for \\server\share\...) in a new calloc buffer
// the caller frees. A name already in \\?\ or \\.\ form is returned itself.
// Null when the absolute form cannot be had.
wchar_t *openableName(wchar_t *name, std::size_t units);

} // namespace zel::cfile

#endif
