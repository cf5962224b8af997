# Installs the build into a fresh prefix, then builds hosts as Microsoft's
# toolchain would (clang-cl for the MSVC ABI, lld-link, the installed
# zelIOStub.lib) and runs them beside the installed DLL:
#   host.c, once per default calling convention a 32-bit host may choose
#          (/Gd, /Gz, /Gr; the x64 convention is fixed);
#   version_check.c, the DLL's version resource against the header.
# No Windows SDK: KERNEL32 and VERSION import libraries come from small .defs.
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

# Win32 API functions are __stdcall: decorated with their argument bytes on
# x86, which -k leaves off the names the DLLs really export.
if(ARCH STREQUAL "x86")
    set(machine i386)
    set(target i686-pc-windows-msvc)
    set(conventions Gd Gz Gr)
else()
    set(machine i386:x86-64)
    set(target x86_64-pc-windows-msvc)
    set(conventions default)
endif()
function(import_library dll out)
    set(text "LIBRARY ${dll}\nEXPORTS\n")
    foreach(entry IN LISTS ARGN)
        string(REPLACE ":" ";" entry "${entry}")
        list(GET entry 0 name)
        list(GET entry 1 bytes)
        if(ARCH STREQUAL "x86")
            string(APPEND text "${name}@${bytes}\n")
        else()
            string(APPEND text "${name}\n")
        endif()
    endforeach()
    file(WRITE "${WORK}/${out}.def" "${text}")
    zel_run("${DLLTOOL}" -m ${machine} -k -d "${WORK}/${out}.def" -l "${WORK}/${out}.lib")
endfunction()
import_library(kernel32.dll kernel32 ExitProcess:4 GetStdHandle:4 WriteFile:20 DeleteFileA:4
    GetModuleHandleW:4 GetModuleFileNameW:12 GetModuleHandleA:4 GetProcAddress:8 GetLastError:0 SetLastError:4)
import_library(version.dll version GetFileVersionInfoSizeW:8 GetFileVersionInfoW:16 VerQueryValueW:16)

# /arch:SSE2 is cl's own default on x86, and clang-cl applies /Gr only with it.
set(compile "${CLANG_CL}" --target=${target} /nologo /W4 /WX /Od /GS- /clang:-ffreestanding "-I${prefix}/include")
if(ARCH STREQUAL "x86")
    list(APPEND compile /arch:SSE2)
endif()
set(link "${LLD_LINK}" /nologo /subsystem:console /nodefaultlib "${prefix}/lib/zelIOStub.lib" "${WORK}/kernel32.lib")

string(REPLACE "|" ";" emulator "${EMULATOR}")
set(programs "")
foreach(convention IN LISTS conventions)
    set(flag "")
    if(NOT convention STREQUAL "default")
        set(flag /${convention})
    endif()
    set(exe "${prefix}/bin/msvc-host-${convention}.exe")
    zel_run(${compile} ${flag} "-DHOST_TAG=\"${convention}\"" /c "/Fo${WORK}/host-${convention}.obj" -- "${SOURCE_DIR}/host.c")
    zel_run(${link} /entry:hostMain "${WORK}/host-${convention}.obj" "/out:${exe}")
    list(APPEND programs "${exe}")
endforeach()
set(exe "${prefix}/bin/msvc-version-check.exe")
zel_run(${compile} /c "/Fo${WORK}/version_check.obj" -- "${SOURCE_DIR}/version_check.c")
zel_run(${link} "${WORK}/version.lib" /entry:checkMain "${WORK}/version_check.obj" "/out:${exe}")
list(APPEND programs "${exe}")

foreach(program IN LISTS programs)
    execute_process(COMMAND ${emulator} "${program}" WORKING_DIRECTORY "${WORK}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "${program}: ${out}${err}")
    if(NOT rc EQUAL 0 OR NOT out MATCHES ": ok")
        message(FATAL_ERROR "${program} failed (${rc}): ${out}${err}")
    endif()
endforeach()
