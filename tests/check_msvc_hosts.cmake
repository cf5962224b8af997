# Installs the build into a fresh prefix, then builds hosts as Microsoft's
# toolchain would (clang-cl for the MSVC ABI, lld-link, the installed
# zelIOStub.lib) and runs them beside the installed DLL:
#   host.c, once per default calling convention a 32-bit host may choose
#          (/Gd, /Gz, /Gr; the x64 convention is fixed);
#   version_check.c, the DLL's version resource against the header.
# No Windows SDK: the install's msvc_freestanding_host.cmake builds them, as
# docs/windows.md tells a user to.
cmake_minimum_required(VERSION 3.25)

if(NOT CLANG_CL OR NOT LLD_LINK OR NOT DLLTOOL)
    message("SKIPPED: needs clang-cl, lld-link and llvm-dlltool (Debian: clang-14, lld-14, llvm-14)")
    return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
zel_run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
if(NOT EXISTS "${prefix}/lib/zelIOStub.lib")
    message(FATAL_ERROR "the install has no lib/zelIOStub.lib")
endif()

# Built as a user on Linux builds one, by the script the install ships.
set(script "${prefix}/share/zelIOStub/msvc_freestanding_host.cmake")
set(tools "-DCLANG_CL=${CLANG_CL}" "-DLLD_LINK=${LLD_LINK}" "-DDLLTOOL=${DLLTOOL}")
if(ARCH STREQUAL "x86")
    set(conventions Gd Gz Gr)
else()
    set(conventions default)
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(programs "")
foreach(convention IN LISTS conventions)
    set(flags "/W4 /WX /Od -DHOST_TAG=\\\"${convention}\\\"")
    if(NOT convention STREQUAL "default")
        string(APPEND flags " /${convention}")
    endif()
    set(exe "${prefix}/bin/msvc-host-${convention}.exe")
    zel_run("${CMAKE_COMMAND}" "-DZEL=${prefix}" -DARCH=${ARCH} "-DSOURCES=${SOURCE_DIR}/host.c" "-DOUT=${exe}"
        -DENTRY=hostMain "-DFLAGS=${flags}" ${tools} -P "${script}")
    list(APPEND programs "${exe}")
endforeach()
set(exe "${prefix}/bin/msvc-version-check.exe")
zel_run("${CMAKE_COMMAND}" "-DZEL=${prefix}" -DARCH=${ARCH} "-DSOURCES=${SOURCE_DIR}/version_check.c" "-DOUT=${exe}"
    -DENTRY=checkMain "-DFLAGS=/W4 /WX /Od" ${tools}
    "-DIMPORTS=version.dll=GetFileVersionInfoSizeW,GetFileVersionInfoW,VerQueryValueW" -P "${script}")
list(APPEND programs "${exe}")

foreach(program IN LISTS programs)
    execute_process(COMMAND ${emulator} "${program}" WORKING_DIRECTORY "${WORK}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${program}: ${out}${err}")
    if(NOT rc EQUAL 0 OR NOT out MATCHES ": ok")
        message(FATAL_ERROR "${program} failed (${rc}): ${out}${err}")
    endif()
endforeach()
