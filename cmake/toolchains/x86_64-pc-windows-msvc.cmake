# Cross build for 64-bit Windows, MSVC ABI, with clang-cl and lld-link.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZEL_TRIPLE x86_64-w64-mingw32)
set(ZEL_MSVC_TARGET x86_64-pc-windows-msvc)
set(ZEL_WINE_LOADER_DEFAULT /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl-common.cmake)
