# Which inflater the zip pair compiles in: ISA-L's (inflate and CRC-32)
# where it is found and links for this build's target, zlib's otherwise.
# Used by the library's own build and by the installed package's config.
#
# ZEL_ZIPFS_ZLIB_ONLY=ON: zlib's, whatever is installed.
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
