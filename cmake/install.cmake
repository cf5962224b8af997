# Install rules, the CMake package, the pkg-config file and CPack.
include(CMakePackageConfigHelpers)

set(ZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelIOStub)

install(TARGETS zelIOStub EXPORT zelIOStubTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(WIN32)
    # Beside the DLL: its debug information (a .debug file with a debug link
    # from mingw-w64, a .pdb from an MSVC-style link). In lib: the list of
    # exports, and the import library for Microsoft's linker (the MSVC-style
    # link's own; made from the .def in a mingw-w64 build).
    if(MINGW)
        install(FILES $<TARGET_FILE:zelIOStub>.debug DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
        if(ZEL_MSVC_IMPLIB)
            install(FILES ${ZEL_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
        endif()
    else()
        install(FILES $<TARGET_PDB_FILE:zelIOStub> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    endif()
    install(FILES src/zelIOStub.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    # How a freestanding MSVC-ABI host links against the zip where there is
    # no Windows SDK (docs/windows.md).
    install(FILES packaging/windows/msvc_freestanding_host.cmake DESTINATION ${CMAKE_INSTALL_DATADIR}/zelIOStub
        COMPONENT development)
    # The zip's own README, for its reader (what is in it, how a host uses
    # it); the repository's README and CONTRIBUTING are for a checkout.
    install(FILES packaging/windows/README.md DESTINATION . COMPONENT development)
    # The README's documents beside it, as its links expect.
    install(DIRECTORY docs DESTINATION . COMPONENT development FILES_MATCHING PATTERN "*.md")
    install(FILES bench/README.md DESTINATION bench COMPONENT development)
endif()
install(FILES include/zelIOStub.h include/zelIOStub.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT zelIOStubTargets NAMESPACE zelIOStub::
    DESTINATION ${ZEL_CMAKE_DIR} COMPONENT development)

# Where the sources of the conformance kit (contract/) and of the pairs for
# hosts (pairs/) are installed.
set(ZEL_KIT_DIR ${CMAKE_INSTALL_DATADIR}/zelIOStub/contract)
set(ZEL_PAIRS_DIR ${CMAKE_INSTALL_DATADIR}/zelIOStub/pairs)
configure_package_config_file(cmake/zelIOStubConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfig.cmake
    INSTALL_DESTINATION ${ZEL_CMAKE_DIR}
    PATH_VARS ZEL_KIT_DIR ZEL_PAIRS_DIR)
# A minor version adds; only a major version may change the ABI.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/zelIOStubConfigVersion.cmake
    DESTINATION ${ZEL_CMAKE_DIR} COMPONENT development)

# pkg-config. Installed to /usr (the Debian packages), the file names its
# folders literally, as distributions ship them: pkg-config recognises its
# system folders only by their literal names and then leaves them out of the
# flags. Anywhere else it is relocatable: the prefix is found from where the
# file lies, so an install that is moved needs no rewriting. An absolute
# install folder is named as it is, in both.
foreach(zel_pc_form IN ITEMS system relocatable)
    if(zel_pc_form STREQUAL "system")
        set(ZEL_PC_PREFIX /usr)
    elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(ZEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    else()
        file(RELATIVE_PATH zel_pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
        string(REGEX REPLACE "/$" "" zel_pc_up "${zel_pc_up}")
        set(ZEL_PC_PREFIX "\${pcfiledir}/${zel_pc_up}")
    endif()
    foreach(zel_pc_dir IN ITEMS LIBDIR INCLUDEDIR)
        if(IS_ABSOLUTE "${CMAKE_INSTALL_${zel_pc_dir}}")
            set(ZEL_PC_${zel_pc_dir} "${CMAKE_INSTALL_${zel_pc_dir}}")
        else()
            set(ZEL_PC_${zel_pc_dir} "\${prefix}/${CMAKE_INSTALL_${zel_pc_dir}}")
        endif()
    endforeach()
    configure_file(cmake/zelIOStub.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-${zel_pc_form}/zelIOStub.pc @ONLY)
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(zel_pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
    set(zel_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
# Which form is decided when installing, since the prefix may be given then.
install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(zel_pc_form system)
    else()
        set(zel_pc_form relocatable)
    endif()
    file(INSTALL DESTINATION \"${zel_pc_destination}\" TYPE FILE
        FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-\${zel_pc_form}/zelIOStub.pc\")
    " COMPONENT development)

# The licence travels with every package: Debian wants it as the package's
# copyright file, Windows users look for LICENSE.txt beside the DLL.
if(WIN32)
    install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
else()
    # gzip -n: no name or time stamp, so both architectures' copies are
    # byte-identical, as Multi-Arch: same requires.
    find_program(ZEL_GZIP gzip REQUIRED)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
    # dh takes the packages' version from the changelog's top entry.
    file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog zel_changelog_top LIMIT_COUNT 1)
    if(NOT zel_changelog_top MATCHES "^zeliostub \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "packaging/debian/changelog's top entry is not version ${PROJECT_VERSION}: ${zel_changelog_top}")
    endif()
    execute_process(COMMAND ${ZEL_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
        OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
    foreach(zel_doc_component IN ITEMS runtime development)
        set(zel_doc_package libzeliostub1)
        if(zel_doc_component STREQUAL "development")
            set(zel_doc_package libzeliostub-dev)
        endif()
        install(FILES packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${zel_doc_package} COMPONENT ${zel_doc_component})
    endforeach()
endif()

# Packages are the top-level project's: a parent packages its own product,
# which takes this project's install rules in if it turned them on.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()

set(CPACK_PACKAGE_NAME zelIOStub)
set(CPACK_PACKAGE_VENDOR "the zelIOStub developers")
# Whoever builds the packages is their maintainer, and says so:
# -DZEL_PACKAGE_MAINTAINER="Name <address>" here, or at packaging time
# cpack -D CPACK_DEBIAN_PACKAGE_MAINTAINER="Name <address>". The default is
# well formed, as lintian requires, and in the .invalid domain, which never
# delivers mail, so no one takes it for a real address.
set(ZEL_PACKAGE_MAINTAINER "zelIOStub packager not set <maintainer-not-set@zeliostub.invalid>"
    CACHE STRING "The packages' Maintainer field: Name <address>")
set(CPACK_PACKAGE_CONTACT "${ZEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # The choice a host author makes, in the name: architecture as Visual
    # Studio names it, then toolchain and C runtime (zelIOStub-2.0.0-windows-
    # x86-msvc-ucrt.zip, ...-x64-mingw-msvcrt.zip).
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(zel_zip_arch x86)
    else()
        set(zel_zip_arch x64)
    endif()
    if(ZEL_MSVC_LIKE)
        set(CPACK_SYSTEM_NAME "windows-${zel_zip_arch}-msvc-ucrt")
    else()
        set(CPACK_SYSTEM_NAME "windows-${zel_zip_arch}-mingw-msvcrt")
    endif()
else()
    # Two packages, as Debian lays out a shared library: the run-time one
    # (just the versioned library and its documents) and the -dev one.
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL runtime development)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The Debian architecture of this build's own triplet (i386 for -m32),
    # not of the machine that builds it.
    find_program(ZEL_DPKG_ARCHITECTURE dpkg-architecture)
    if(ZEL_MULTIARCH AND ZEL_DPKG_ARCHITECTURE)
        execute_process(COMMAND ${ZEL_DPKG_ARCHITECTURE} -t ${ZEL_MULTIARCH} -qDEB_HOST_ARCH
            OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()

    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzeliostub1)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
    # A shlibs file, so that packages built against it depend on it.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    # The library is stripped; its debug information goes to -dbgsym.
    set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
    set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "zelIOStub gives a host program a replaceable layer for file access: a file
opened by UTF-8 path becomes a stub of five I/O callbacks and a handle, and
one process-wide create/delete pair, standard C streams unless the host
registers its own, serves every stub.
.
This package holds the shared library.")

    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzeliostub-dev)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
    # The conformance kit in it is built on GoogleTest, the zip pair on zlib
    # (and on ISA-L's inflate where the host has it).
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "libgtest-dev, zlib1g-dev, libisal-dev, libbz2-dev, liblzma-dev, libzstd-dev")
    set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "zelIOStub gives a host program a replaceable layer for file access: a file
opened by UTF-8 path becomes a stub of five I/O callbacks and a handle, and
one process-wide create/delete pair, standard C streams unless the host
registers its own, serves every stub.
.
This package holds the headers, the link-time library, the pkg-config file,
the CMake package and the conformance kit, a GoogleTest suite that checks a
host's own create/delete pair against the stub record's contract.")
    # What CPack 3.25 cannot say itself is mended in the built packages.
    set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-finish.cmake)
endif()
include(CPack)
