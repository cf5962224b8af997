# Which inflater the zip pair compiles in: ISA-L's (inflate and CRC-32)
# where it is found and links for this build's target, zlib's otherwise;
# and which other methods it reads, each on its library where that is found
# and links (zel_zipfs_choose_methods, below). Used by the library's own
# build and by the installed package's config.
#
# ZEL_ZIPFS_ZLIB_ONLY=ON: zlib alone, whatever else is installed.
# A target ISAL::ISAL made before: that one, no search. Otherwise, unless
# search is OFF (a vendored build: the host chooses by making ISAL::ISAL),
# pkg-config's libisal, then the header isa-l/igzip_lib.h with a library
# isal, isa-l or isa-l_static (CMAKE_PREFIX_PATH, for one built by hand).
include_guard(GLOBAL)

# In the library's build (exported: ON) the choice stays out of the
# exported target, whose consumers make their own.
function(zel_zipfs_choose_inflater target search exported)
    # The pair is C++: a project without C++ (yet) cannot build it, nor the
    # check below.
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(ZEL_ZIPFS_ZLIB_ONLY OR NOT "CXX" IN_LIST languages)
        return()
    endif()
    set(isal "")
    if(TARGET ISAL::ISAL)
        set(isal ISAL::ISAL)
    elseif(search)
        find_package(PkgConfig QUIET)
        if(PKG_CONFIG_FOUND)
            pkg_check_modules(ZEL_ISAL QUIET IMPORTED_TARGET GLOBAL libisal)
        endif()
        if(TARGET PkgConfig::ZEL_ISAL)
            set(isal PkgConfig::ZEL_ISAL)
        else()
            find_path(ZEL_ISAL_INCLUDE_DIR isa-l/igzip_lib.h)
            find_library(ZEL_ISAL_LIBRARY NAMES isal isa-l isa-l_static)
            if(TARGET zelIOStub_isal)
                set(isal zelIOStub_isal)
            elseif(ZEL_ISAL_INCLUDE_DIR AND ZEL_ISAL_LIBRARY)
                add_library(zelIOStub_isal INTERFACE IMPORTED GLOBAL)
                set_target_properties(zelIOStub_isal PROPERTIES
                    INTERFACE_INCLUDE_DIRECTORIES "${ZEL_ISAL_INCLUDE_DIR}"
                    INTERFACE_LINK_LIBRARIES "${ZEL_ISAL_LIBRARY}")
                set(isal zelIOStub_isal)
            endif()
        endif()
    endif()
    if(isal STREQUAL "")
        return()
    endif()
    # A 32-bit or cross build finds the machine's own 64-bit ISA-L: it must
    # link here.
    include(CheckCXXSourceCompiles)
    include(CMakePushCheckState)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_LIBRARIES ${isal})
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles([[
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
int main() {
    static inflate_state state;
    isal_inflate_init(&state);
    return static_cast<int>(crc32_gzip_refl(0, nullptr, 0));
}]] ZEL_ISAL_LINKS)
    cmake_pop_check_state()
    if(ZEL_ISAL_LINKS)
        if(exported)
            target_link_libraries(${target} INTERFACE $<BUILD_INTERFACE:${isal}>)
            target_compile_definitions(${target} INTERFACE $<BUILD_INTERFACE:ZEL_ZIPFS_ISAL=1>)
        else()
            target_link_libraries(${target} INTERFACE ${isal})
            target_compile_definitions(${target} INTERFACE ZEL_ZIPFS_ISAL=1)
        endif()
        set(ZEL_ZIPFS_INFLATER isal PARENT_SCOPE)
    endif()
endfunction()

# The methods beyond stored and deflated, each on the well-kept library of
# its format: bzip2 (12) on libbz2, LZMA (14) and xz (95) on liblzma 5.4 or
# later, zstd (93) on libzstd 1.4 or later. A target made before is taken
# with no search (BZip2::BZip2; LibLZMA::LibLZMA or liblzma::liblzma;
# zstd::libzstd, zstd::libzstd_shared or zstd::libzstd_static), so a
# vendored build chooses by making them; otherwise, unless search is OFF,
# CMake's FindBZip2 and FindLibLZMA, and pkg-config's libzstd or the header
# zstd.h with a library zstd. Sets ZEL_ZIPFS_METHODS to what it chose
# (bzip2, lzma, zstd).
function(zel_zipfs_choose_methods target search exported)
    set(chosen "")
    get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(ZEL_ZIPFS_ZLIB_ONLY OR NOT "CXX" IN_LIST languages)
        set(ZEL_ZIPFS_METHODS "" PARENT_SCOPE)
        return()
    endif()
    include(CheckCXXSourceCompiles)
    include(CMakePushCheckState)
    foreach(method IN ITEMS bzip2 lzma zstd)
        set(library "")
        if(method STREQUAL "bzip2")
            set(made BZip2::BZip2)
        elseif(method STREQUAL "lzma")
            set(made LibLZMA::LibLZMA liblzma::liblzma)
        else()
            set(made zstd::libzstd zstd::libzstd_shared zstd::libzstd_static)
        endif()
        foreach(name IN LISTS made)
            if(library STREQUAL "" AND TARGET ${name})
                set(library ${name})
            endif()
        endforeach()
        if(library STREQUAL "" AND search)
            if(method STREQUAL "bzip2")
                find_package(BZip2 QUIET)
            elseif(method STREQUAL "lzma")
                find_package(LibLZMA QUIET)
            else()
                find_package(PkgConfig QUIET)
                if(PKG_CONFIG_FOUND)
                    pkg_check_modules(ZEL_ZSTD QUIET IMPORTED_TARGET GLOBAL libzstd)
                endif()
                if(TARGET PkgConfig::ZEL_ZSTD)
                    set(library PkgConfig::ZEL_ZSTD)
                elseif(TARGET zelIOStub_zstd)
                    set(library zelIOStub_zstd)
                else()
                    find_path(ZEL_ZSTD_INCLUDE_DIR zstd.h)
                    find_library(ZEL_ZSTD_LIBRARY NAMES zstd zstd_static)
                    if(ZEL_ZSTD_INCLUDE_DIR AND ZEL_ZSTD_LIBRARY)
                        add_library(zelIOStub_zstd INTERFACE IMPORTED GLOBAL)
                        set_target_properties(zelIOStub_zstd PROPERTIES
                            INTERFACE_INCLUDE_DIRECTORIES "${ZEL_ZSTD_INCLUDE_DIR}"
                            INTERFACE_LINK_LIBRARIES "${ZEL_ZSTD_LIBRARY}")
                        set(library zelIOStub_zstd)
                    endif()
                endif()
            endif()
            foreach(name IN LISTS made)
                if(library STREQUAL "" AND TARGET ${name})
                    set(library ${name})
                    # Found here, linked by targets in other folders.
                    get_property(global TARGET ${name} PROPERTY IMPORTED_GLOBAL)
                    if(NOT global)
                        set_property(TARGET ${name} PROPERTY IMPORTED_GLOBAL TRUE)
                    endif()
                endif()
            endforeach()
        endif()
        if(library STREQUAL "")
            continue()
        endif()
        # As for ISA-L: a 32-bit or cross build finds the machine's own.
        if(method STREQUAL "bzip2")
            set(probe [[
#include <bzlib.h>
int main() {
    bz_stream s = {};
    return BZ2_bzDecompressInit(&s, 0, 0) == BZ_OK ? BZ2_bzDecompressEnd(&s) : 1;
}]])
        elseif(method STREQUAL "lzma")
            set(probe [[
#include <lzma.h>
#if LZMA_VERSION < 50040000
#error "liblzma 5.4 or later: its LZMA1EXT filter reads an LZMA entry of a known size"
#endif
int main() {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_end(&s);
    return lzma_version_number() >= 50040000 && LZMA_FILTER_LZMA1EXT != 0 ? 0 : 1;
}]])
        else()
            set(probe [[
#include <zstd.h>
#if ZSTD_VERSION_NUMBER < 10400
#error "libzstd 1.4 or later: its advanced decompression parameters"
#endif
int main() {
    ZSTD_DStream *s = ZSTD_createDStream();
    ZSTD_DCtx_setParameter(s, ZSTD_d_windowLogMax, 23);
    return static_cast<int>(ZSTD_freeDStream(s));
}]])
        endif()
        string(TOUPPER ${method} upper)
        cmake_push_check_state(RESET)
        set(CMAKE_REQUIRED_LIBRARIES ${library})
        set(CMAKE_REQUIRED_QUIET ON)
        check_cxx_source_compiles("${probe}" ZEL_${upper}_LINKS)
        cmake_pop_check_state()
        if(NOT ZEL_${upper}_LINKS)
            continue()
        endif()
        if(exported)
            target_link_libraries(${target} INTERFACE $<BUILD_INTERFACE:${library}>)
            target_compile_definitions(${target} INTERFACE $<BUILD_INTERFACE:ZEL_ZIPFS_${upper}=1>)
        else()
            target_link_libraries(${target} INTERFACE ${library})
            target_compile_definitions(${target} INTERFACE ZEL_ZIPFS_${upper}=1)
        endif()
        list(APPEND chosen ${method})
    endforeach()
    set(ZEL_ZIPFS_METHODS "${chosen}" PARENT_SCOPE)
endfunction()
