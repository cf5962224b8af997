# Shared by the mingw-w64 toolchain files, which set ZEL_TRIPLE and
# ZEL_WINE_LOADER_DEFAULT first. The -posix compilers: GoogleTest needs
# std::mutex. Tests run under Wine through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZEL_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEL_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEL_TRIPLE}-windres)
# The test programs link statically (they need only the library's DLL beside
# them), zlib's archive too (libz-mingw-w64-dev).
set(ZLIB_USE_STATIC_LIBS ON)

include(${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake)
