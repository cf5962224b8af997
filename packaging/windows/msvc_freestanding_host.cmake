# Builds a host of the MSVC ABI on a machine with no Windows SDK and no
# Microsoft C runtime (Linux, say): clang-cl compiles, lld-link links against
# this zip's zelIOStub.lib, and the system functions the host imports get an
# import library made here by llvm-dlltool. So the host must be freestanding:
# no C runtime, an entry point of its own, and every system function it calls
# declared __declspec(dllimport), as the Windows headers declare them.
#
#   cmake -DZEL=<unpacked zip> -DARCH=x86|x64 -DSOURCES=<a.c;b.c> -DOUT=<host.exe>
#         [-DENTRY=main] [-DFLAGS=<clang-cl options>]
#         [-DIMPORTS=<dll>=<function,...>[;...]]
#         -P <ZEL>/share/zelIOStub/msvc_freestanding_host.cmake
#
# A system function the host imports comes from kernel32.dll unless IMPORTS
# names its DLL (version.dll=GetFileVersionInfoW,VerQueryValueW). OUT gets
# zelIOStub.dll beside it. The tools are found by their Debian names
# (clang-14, lld-14, llvm-14) or set as CLANG_CL, LLD_LINK, DLLTOOL, NM.
cmake_minimum_required(VERSION 3.16)

foreach(required ZEL ARCH SOURCES OUT)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "set -D${required}=...; the script's first lines say what each is")
    endif()
endforeach()
if(ARCH STREQUAL "x86")
    set(target i686-pc-windows-msvc)
    set(machine i386)
    set(arch_flags /arch:SSE2) # cl's own default on x86, which /Gr needs in clang-cl
elseif(ARCH STREQUAL "x64")
    set(target x86_64-pc-windows-msvc)
    set(machine i386:x86-64)
    set(arch_flags "")
else()
    message(FATAL_ERROR "ARCH is x86 or x64, not ${ARCH}")
endif()
if(NOT DEFINED ENTRY)
    set(ENTRY main)
endif()
foreach(tool IN ITEMS CLANG_CL:clang-cl LLD_LINK:lld-link DLLTOOL:llvm-dlltool NM:llvm-nm)
    string(REPLACE ":" ";" tool "${tool}")
    list(GET tool 0 variable)
    list(GET tool 1 program)
    find_program(${variable} NAMES ${program}-14 ${program})
    if(NOT ${variable})
        message(FATAL_ERROR "${program} was not found (Debian: clang-14, lld-14, llvm-14); set -D${variable}=")
    endif()
endforeach()
foreach(file IN ITEMS include/zelIOStub.h lib/zelIOStub.lib lib/zelIOStub.def bin/zelIOStub.dll)
    if(NOT EXISTS "${ZEL}/${file}")
        message(FATAL_ERROR "${ZEL} is not an unpacked zelIOStub zip: it has no ${file}")
    endif()
endforeach()

# The DLL's machine, from its PE header (the offset of the header at 0x3c,
# the machine two words past its start): a zip of the other architecture
# would fail at link with every import undefined and no word of why.
file(READ "${ZEL}/bin/zelIOStub.dll" head LIMIT 4096 HEX)
string(LENGTH "${head}" length)
if(length LESS 128)
    message(FATAL_ERROR "${ZEL}/bin/zelIOStub.dll is no DLL")
endif()
string(SUBSTRING "${head}" 120 8 at)
string(REGEX REPLACE "^(..)(..)(..)(..)$" "0x\\4\\3\\2\\1" at "${at}")
math(EXPR at "(${at} + 4) * 2")
math(EXPR end "${at} + 4")
if(end GREATER length)
    message(FATAL_ERROR "${ZEL}/bin/zelIOStub.dll is no DLL")
endif()
string(SUBSTRING "${head}" ${at} 4 word)
string(REGEX REPLACE "^(..)(..)$" "\\2\\1" word "${word}")
if(word STREQUAL "014c")
    set(built x86)
elseif(word STREQUAL "8664")
    set(built x64)
else()
    set(built "machine 0x${word}")
endif()
if(NOT built STREQUAL ARCH)
    message(FATAL_ERROR "ARCH is ${ARCH}, but ${ZEL}/bin/zelIOStub.dll is built for ${built}: "
        "use the zip of the host's architecture, or -DARCH=${built}")
endif()

get_filename_component(OUT "${OUT}" ABSOLUTE)
get_filename_component(bin "${OUT}" DIRECTORY)
get_filename_component(stem "${OUT}" NAME_WE)
set(work "${bin}/${stem}.objects")
file(MAKE_DIRECTORY "${work}")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " line "${ARGN}")
        message(FATAL_ERROR "${line}\nfailed (${rc}):\n${out}${err}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

separate_arguments(flags WINDOWS_COMMAND "${FLAGS}")
set(objects "")
foreach(source IN LISTS SOURCES)
    get_filename_component(source "${source}" ABSOLUTE)
    get_filename_component(name "${source}" NAME_WE)
    set(object "${work}/${name}.obj")
    run("${CLANG_CL}" --target=${target} /nologo /GS- /clang:-ffreestanding ${arch_flags} ${flags}
        "/I${ZEL}/include" /c "/Fo${object}" -- "${source}")
    list(APPEND objects "${object}")
endforeach()

# What the objects import, less what zelIOStub.lib gives. On x86 a
# __stdcall name carries its argument bytes (__imp__WriteFile@20), which
# the DLL's export leaves off.
file(STRINGS "${ZEL}/lib/zelIOStub.def" ours REGEX "^[ \t]+[A-Za-z_]")
string(REGEX REPLACE "[ \t]" "" ours "${ours}")
run("${NM}" --undefined-only --format=just-symbols ${objects})
string(REGEX MATCHALL "__imp_[^\n]+" wanted "${out}")
list(REMOVE_DUPLICATES wanted)
set(dlls kernel32.dll)
set(from_kernel32.dll "")
foreach(group IN LISTS IMPORTS)
    string(REGEX MATCH "^([^=]+)=(.+)$" ignored "${group}")
    if(NOT CMAKE_MATCH_1)
        message(FATAL_ERROR "IMPORTS takes <dll>=<function,...>, not ${group}")
    endif()
    string(REPLACE "," ";" functions "${CMAKE_MATCH_2}")
    list(APPEND dlls "${CMAKE_MATCH_1}")
    set(named_${CMAKE_MATCH_1} ${functions})
    set(from_${CMAKE_MATCH_1} "")
endforeach()
list(REMOVE_DUPLICATES dlls)
foreach(symbol IN LISTS wanted)
    string(REGEX REPLACE "^__imp_" "" entry "${symbol}")
    if(ARCH STREQUAL "x86")
        string(REGEX REPLACE "^_" "" entry "${entry}")
    endif()
    string(REGEX REPLACE "@[0-9]+$" "" function "${entry}")
    if(function IN_LIST ours)
        continue()
    endif()
    set(dll kernel32.dll)
    foreach(candidate IN LISTS dlls)
        if(function IN_LIST named_${candidate})
            set(dll "${candidate}")
        endif()
    endforeach()
    list(APPEND from_${dll} "${entry}")
endforeach()
set(libraries "")
foreach(dll IN LISTS dlls)
    if(NOT from_${dll})
        continue()
    endif()
    string(REGEX REPLACE "\\.dll$" "" base "${dll}")
    string(REPLACE ";" "\n" exports "${from_${dll}}")
    file(WRITE "${work}/${base}.def" "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
    # -k: the DLL exports the undecorated name the .def's @N is left off.
    run("${DLLTOOL}" -m ${machine} -k -d "${work}/${base}.def" -l "${work}/${base}.lib")
    list(APPEND libraries "${work}/${base}.lib")
endforeach()

run("${LLD_LINK}" /nologo /subsystem:console /nodefaultlib "/entry:${ENTRY}" ${objects} "${ZEL}/lib/zelIOStub.lib"
    ${libraries} "/out:${OUT}")
file(COPY "${ZEL}/bin/zelIOStub.dll" DESTINATION "${bin}")
message(STATUS "built ${OUT}, with zelIOStub.dll beside it")
