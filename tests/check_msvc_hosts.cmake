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

# docs/windows.md's plain clang-cl line, as written, on the README's small
# host: it stops at stdio.h, as the document says.
file(READ "${CMAKE_CURRENT_LIST_DIR}/../docs/windows.md" doc)
string(REPLACE "\n" " " doc "${doc}")
if(NOT doc MATCHES "plain +`(clang-cl[^`]*)`")
    message(FATAL_ERROR "docs/windows.md has no plain clang-cl line")
endif()
separate_arguments(plain UNIX_COMMAND "${CMAKE_MATCH_1}")
zel_marked_block("${CMAKE_CURRENT_LIST_DIR}/../README.md" "## A small host\n\n```c\n" host)
set(dir "${WORK}/plain-clang-cl")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/dump.c" "${host}\n")
file(COPY "${prefix}/include" DESTINATION "${dir}")
execute_process(COMMAND ${plain} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "'stdio.h' file not found")
    message(FATAL_ERROR "docs/windows.md's plain clang-cl line did not stop at stdio.h (${rc}):\n${out}${err}")
endif()

# The other architecture's ARCH is refused before anything is compiled,
# naming the DLL's.
if(ARCH STREQUAL "x86")
    set(other x64)
else()
    set(other x86)
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" "-DZEL=${prefix}" -DARCH=${other} "-DSOURCES=${SOURCE_DIR}/host.c"
        "-DOUT=${WORK}/mismatched.exe" ${tools} -P "${script}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "is[ \n]+built[ \n]+for[ \n]+${ARCH}" OR EXISTS "${WORK}/mismatched.objects")
    message(FATAL_ERROR "ARCH=${other} against the ${ARCH} DLL was not refused as it should be (${rc}):\n${out}${err}")
endif()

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
