# Windows test programs run under Wine, through cmake/wine-run.sh, in a
# prefix of the build's own. The toolchain file sets ZEL_WINE_LOADER_DEFAULT.
set(ZEL_WINE_LOADER ${ZEL_WINE_LOADER_DEFAULT} CACHE FILEPATH "Wine loader for this architecture")
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix ${ZEL_WINE_LOADER})
