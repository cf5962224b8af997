# Shared by the Windows cross toolchain files: libraries and headers come
# from mingw-w64's sysroot for ZEL_TRIPLE, programs from the build machine,
# and test programs run under Wine through cmake/wine-run.sh in a prefix of
# the build's own (the toolchain file sets ZEL_WINE_LOADER_DEFAULT).
set(CMAKE_FIND_ROOT_PATH /usr/${ZEL_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ZEL_WINE_LOADER ${ZEL_WINE_LOADER_DEFAULT} CACHE FILEPATH "Wine loader for this architecture")
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix ${ZEL_WINE_LOADER})
