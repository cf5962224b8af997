# Cross build for 32-bit Windows, MSVC ABI, with clang-cl and lld-link.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEL_TRIPLE i686-w64-mingw32)
set(ZEL_MSVC_TARGET i686-pc-windows-msvc)
set(ZEL_WINE_LOADER_DEFAULT /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl-common.cmake)
