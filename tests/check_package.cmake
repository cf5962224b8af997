# Builds the packages with CPack and checks what is inside them.
#   deb: the run-time and -dev packages (and the debug one) by file list and
#        control fields, the library stripped, lintian without errors, and a
#        consumer built and run against the two packages unpacked.
#   zip: the Windows archive by file list (each toolchain's own).
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CPACK}" --config "${BUILD}/CPackConfig.cmake" -B "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cpack failed: ${out}${err}")
endif()

function(expect_entries package listing)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "MUST;MUST_NOT")
    foreach(entry IN LISTS arg_MUST)
        string(FIND "${listing}" "${entry}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${package} lacks ${entry}:\n${listing}")
        endif()
    endforeach()
    foreach(pattern IN LISTS arg_MUST_NOT)
        if(listing MATCHES "${pattern}")
            message(FATAL_ERROR "${package} holds what matches ${pattern}, which does not belong there:\n${listing}")
        endif()
    endforeach()
    message(STATUS "${package}:\n${listing}")
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

# What no package of the library may carry: tests, examples, their builds.
set(never "zelcopy" "gtest" "zel_tests" "examples/" "\\.o\n" "\\.exe" "libzelIOStubContract")

if(FORMAT STREQUAL "deb")
    set(lib "./usr/${LIBDIR}")
    file(GLOB runtime "${WORK}/libzeliostub1_*.deb")
    file(GLOB development "${WORK}/libzeliostub-dev_*.deb")
    file(GLOB debug "${WORK}/libzeliostub1-dbgsym_*.ddeb")
    if(NOT runtime OR NOT development OR NOT debug)
        file(GLOB made "${WORK}/*.*deb")
        message(FATAL_ERROR "expected libzeliostub1, libzeliostub-dev and libzeliostub1-dbgsym; cpack made: ${made}")
    endif()

    zel_capture(listing dpkg-deb -c "${runtime}")
    expect_entries("${runtime}" "${listing}"
        MUST "${lib}/libzelIOStub.so.1.0.0" "${lib}/libzelIOStub.so.1 -> libzelIOStub.so.1.0.0"
            "./usr/share/doc/libzeliostub1/copyright" "./usr/share/doc/libzeliostub1/changelog.gz"
        MUST_NOT "/include/" "libzelIOStub\\.so -> " "pkgconfig" "/cmake/" "/usr/lib/libzel" "/debug/" ${never})
    zel_capture(listing dpkg-deb -c "${development}")
    expect_entries("${development}" "${listing}"
        MUST "./usr/include/zelIOStub.h" "./usr/include/zelIOStub.hpp" "${lib}/libzelIOStub.so -> libzelIOStub.so.1"
            "${lib}/pkgconfig/zelIOStub.pc" "${lib}/cmake/zelIOStub/zelIOStubConfig.cmake"
            "${lib}/cmake/zelIOStub/zelIOStubTargets.cmake" "./usr/share/doc/libzeliostub-dev/copyright"
            "./usr/include/zelIOStubContract.h" "./usr/share/zelIOStub/contract/stub_contract.cpp"
            "./usr/share/zelIOStub/contract/scratch_posix.cpp" "./usr/share/zelIOStub/contract/scratch_win32.cpp"
            "./usr/share/zelIOStub/contract/example/readonly_contract.cpp"
            "./usr/include/zelIOStub/memfs.h" "./usr/include/zelIOStub/faults.h" "./usr/include/zelIOStub/trace.h"
            "./usr/include/zelIOStub/readonly.h" "./usr/share/zelIOStub/pairs/memfs/memfs.cpp"
            "./usr/include/zelIOStub/loader.h" "./usr/share/zelIOStub/pairs/loader/loader.cpp"
            "./usr/share/zelIOStub/pairs/common/shared.h"
            "./usr/share/zelIOStub/pairs/wrappers/faults.c" "./usr/share/zelIOStub/pairs/wrappers/trace.c"
            "./usr/share/zelIOStub/pairs/wrappers/readonly.c" "./usr/share/zelIOStub/pairs/wrappers/wrap.h"
            "./usr/share/zelIOStub/pairs/tools/makezip.py"
            "${lib}/cmake/zelIOStub/zelIOStubPairsTargets.cmake"
        MUST_NOT "/libzelIOStub\\.so\\.1" "/usr/lib/pkgconfig" "/usr/lib/cmake" "/debug/" ${never})
    zel_capture(listing dpkg-deb -c "${debug}")
    expect_entries("${debug}" "${listing}" MUST "./usr/lib/debug/.build-id/" MUST_NOT "\\.so" ${never})

    zel_capture(fields dpkg-deb -f "${runtime}" Package Section Multi-Arch Depends)
    if(NOT fields MATCHES "Section: libs\n" OR NOT fields MATCHES "Multi-Arch: same" OR NOT fields MATCHES "Depends: libc6")
        message(FATAL_ERROR "libzeliostub1's control fields:\n${fields}")
    endif()
    zel_capture(fields dpkg-deb -f "${development}" Section Multi-Arch Depends)
    if(NOT fields MATCHES "Section: libdevel\n" OR NOT fields MATCHES "Multi-Arch: same"
       OR NOT fields MATCHES "Depends: libzeliostub1 \\(= ${VERSION}\\)")
        message(FATAL_ERROR "libzeliostub-dev's control fields:\n${fields}")
    endif()
    zel_capture(maintainer dpkg-deb -f "${runtime}" Maintainer)
    string(STRIP "${maintainer}" maintainer)
    if(NOT maintainer STREQUAL MAINTAINER)
        message(FATAL_ERROR "Maintainer is '${maintainer}', not the configured '${MAINTAINER}'")
    endif()
    if(maintainer MATCHES "@example\\.(org|com|net)>")
        message(FATAL_ERROR "Maintainer '${maintainer}' looks like a real address")
    endif()
    zel_capture(shlibs dpkg-deb -I "${runtime}" shlibs)
    if(NOT shlibs MATCHES "^libzelIOStub 1 libzeliostub1 ")
        message(FATAL_ERROR "libzeliostub1 has no usable shlibs file:\n${shlibs}")
    endif()

    # Unpacked side by side, as installed: the consumer is built against it.
    set(root "${WORK}/root")
    zel_capture(ignored dpkg-deb -x "${runtime}" "${root}")
    zel_capture(ignored dpkg-deb -x "${development}" "${root}")
    zel_capture(sections "${READELF}" -S -W "${root}/${lib}/libzelIOStub.so.1.0.0")
    if(sections MATCHES "\\.debug_" OR sections MATCHES "\\.symtab")
        message(FATAL_ERROR "the packaged library is not stripped:\n${sections}")
    endif()

    if(LINTIAN)
        file(GLOB packages "${WORK}/*.deb" "${WORK}/*.ddeb")
        execute_process(COMMAND "${LINTIAN}" --fail-on error --tag-display-limit 0 -I ${packages}
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        message(STATUS "lintian:\n${out}${err}")
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "lintian reports errors")
        endif()
    else()
        message(WARNING "lintian is not installed: the packages were not linted")
    endif()

    # The .pc file as distributions ship it: literal /usr paths, which
    # pkg-config knows for system folders and leaves out.
    set(ENV{PKG_CONFIG_PATH} "${root}/usr/${LIBDIR}/pkgconfig")
    zel_capture(pc_flags "${PKG_CONFIG}" --cflags --libs zelIOStub)
    string(STRIP "${pc_flags}" pc_flags)
    if(NOT pc_flags STREQUAL "-lzelIOStub")
        file(READ "${root}/usr/${LIBDIR}/pkgconfig/zelIOStub.pc" pc)
        message(FATAL_ERROR "pkg-config --cflags --libs says '${pc_flags}', not just -lzelIOStub:\n${pc}")
    endif()

    # A consumer built against the two packages unpacked, found there as in
    # a sysroot.
    include(${CMAKE_CURRENT_LIST_DIR}/consumer/consume.cmake)
    zel_consume("${root}/usr" "${LIBDIR}" "${WORK}/consumer" SYSROOT "${root}")

    # The pairs for hosts, from the -dev package, as the README builds them.
    include(${CMAKE_CURRENT_LIST_DIR}/pairs_consumer/consume_pairs.cmake)
    zel_consume_pairs("${root}/usr" "${LIBDIR}" "${WORK}/pairs")

    # The conformance kit, as sources in the -dev package, built by a host
    # author's project at the compiler's default standard.
    if(EXISTS "${GTEST_CONFIG}")
        include(${CMAKE_CURRENT_LIST_DIR}/kit_consumer/consume_kit.cmake)
        zel_consume_kit("${root}/usr" "${CXX}" "" "${WORK}")
    endif()
elseif(FORMAT STREQUAL "zip")
    file(GLOB package "${WORK}/*.zip")
    get_filename_component(name "${package}" NAME)
    if(NOT name STREQUAL "zelIOStub-${VERSION}-windows-${ZIP_FLAVOUR}.zip")
        message(FATAL_ERROR "the archive is ${name}, not zelIOStub-${VERSION}-windows-${ZIP_FLAVOUR}.zip")
    endif()
    zel_capture(listing "${CMAKE_COMMAND}" -E tar tf "${package}")
    # Both toolchains: the DLL, the import library for Microsoft's linker, the
    # .def, headers, CMake package, README and licence; each its own form of
    # the debug information beside the DLL, and mingw-w64 its own import
    # library too.
    set(must "/bin/zelIOStub.dll" "/lib/zelIOStub.lib" "/lib/zelIOStub.def" "/include/zelIOStub.h"
        "/include/zelIOStubContract.h" "/share/zelIOStub/contract/stub_contract.cpp"
        "/share/zelIOStub/contract/scratch_win32.cpp" "/share/zelIOStub/contract/example/readonly_contract.cpp"
        "/include/zelIOStub/memfs.h" "/include/zelIOStub/readonly.h" "/include/zelIOStub/loader.h"
        "/share/zelIOStub/pairs/memfs/memfs.cpp" "/share/zelIOStub/pairs/loader/loader.cpp"
        "/share/zelIOStub/pairs/common/shared.h" "/share/zelIOStub/pairs/wrappers/faults.c" "/share/zelIOStub/pairs/wrappers/trace.c"
        "/share/zelIOStub/pairs/wrappers/readonly.c" "/share/zelIOStub/pairs/wrappers/wrap.h"
        "/include/zelIOStub.hpp" "/lib/cmake/zelIOStub/zelIOStubConfig.cmake" "/lib/pkgconfig/zelIOStub.pc"
        "/README.md" "/docs/windows.md" "/bench/README.md" "/LICENSE.txt"
        "/share/zelIOStub/msvc_freestanding_host.cmake")
    if(MSVC_LIKE)
        list(APPEND must "/bin/zelIOStub.pdb")
    else()
        list(APPEND must "/bin/zelIOStub.dll.debug" "/lib/libzelIOStub.dll.a")
    endif()
    expect_entries("${package}" "${listing}" MUST ${must} MUST_NOT ${never})

    zel_run("${CMAKE_COMMAND}" -E make_directory "${WORK}/unpacked")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${package}" WORKING_DIRECTORY "${WORK}/unpacked"
        COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\\.zip$" "" zel "${WORK}/unpacked/${name}")
    # Its README is the zip's own, for its reader: no checkout's quick
    # start, no developer's guide beside it.
    file(READ "${zel}/README.md" zip_readme)
    if(NOT zip_readme MATCHES "^# zelIOStub for Windows\n" OR zip_readme MATCHES "--preset|apt-get"
        OR EXISTS "${zel}/CONTRIBUTING.md")
        message(FATAL_ERROR "${name}'s README is not the one written for the zip's reader, or CONTRIBUTING.md is in it")
    endif()
    separate_arguments(flags NATIVE_COMMAND "${CFLAGS}")
    string(REPLACE "|" ";" emulator "${EMULATOR}")
    # A GNU build of a host: the toolchain's own against a mingw zip; against
    # an MSVC-ABI zip mingw-w64's, linking zelIOStub.lib (GNU ld takes it), so
    # host and DLL are on two C runtimes.
    if(MSVC_LIKE)
        set(gnu_cc "${MINGW_CC}")
        set(gnu_flags "")
        set(gnu_link "${zel}/lib/zelIOStub.lib")
    else()
        set(gnu_cc "${CC}")
        set(gnu_flags ${flags})
        set(gnu_link -L "${zel}/lib" -lzelIOStub)
    endif()

    # Builds a host's SOURCE in DIR against the unpacked zip: compiled by
    # clang-cl as the documents' cl line takes it (there are no Microsoft
    # libraries here to link), and built with GNU tools and run under Wine,
    # where it must print its own source. Leaves DIR/dump.exe.
    function(zel_windows_host what dir source)
        file(WRITE "${dir}/dump.c" "${source}\n")
        if(MSVC_LIKE)
            zel_run("${CC}" --target=${CC_TARGET} ${flags} /nologo /W4 /WX /c /I "${zel}/include"
                "/Fo${dir}/dump.obj" -- "${dir}/dump.c")
        endif()
        if(gnu_cc)
            zel_run("${gnu_cc}" ${gnu_flags} -Wall -Werror -I "${zel}/include" "${dir}/dump.c" ${gnu_link}
                -o "${dir}/dump.exe")
            file(COPY "${zel}/bin/zelIOStub.dll" DESTINATION "${dir}")
            execute_process(COMMAND ${emulator} "${dir}/dump.exe" "${dir}/dump.c"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
            if(NOT rc EQUAL 0 OR NOT out STREQUAL "${source}\n")
                message(FATAL_ERROR "${what}, built against ${name}, did not print its own source (${rc}):\n${out}${err}")
            endif()
        endif()
    endfunction()

    # Runs DOC's command block marked MARKER as written by the shell in DIR,
    # but for its first lines, one for each NAME=value setting given, which
    # this test makes for the zip and toolchain at hand; WHAT names it.
    function(zel_doc_commands what doc marker dir)
        zel_marked_block("${doc}" "<!-- commands: ${marker} -->\n```sh\n" lines)
        foreach(setting IN LISTS ARGN)
            string(FIND "${lines}" "\n" at)
            math(EXPR at "${at} + 1")
            string(SUBSTRING "${lines}" ${at} -1 lines)
        endforeach()
        execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${ARGN} sh -ec "${lines}"
            WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "${what} failed against ${name} (${rc}):\n${out}${err}")
        endif()
    endfunction()

    # The documents in the zip link only to one another, all there.
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${zel}" -P "${CMAKE_CURRENT_LIST_DIR}/check_docs.cmake"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "the documents in ${name} link to what it does not hold:\n${out}${err}")
    endif()

    # The README's host, with the README's command lines.
    zel_marked_block("${README}" "## A small host\n\n```c\n" host)
    zel_windows_host("the README's host" "${WORK}/readme-host" "${host}")

    # The Windows host of docs/windows.md, which reports a failed open from
    # the last-error code, whatever runtime it was built with: its failure
    # path too.
    zel_marked_block("${WINDOWS_DOC}" "<!-- example: windows_host.c -->\n```c\n" windows_host)
    set(windows_dir "${WORK}/windows-host")
    zel_windows_host("the Windows host" "${windows_dir}" "${windows_host}")
    if(gnu_cc)
        execute_process(COMMAND ${emulator} "${windows_dir}/dump.exe" nosuch.txt
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        # (Wine's runner hands back the program's two streams as one.)
        if(NOT rc EQUAL 1 OR NOT "${out}${err}" MATCHES "nosuch\\.txt: [^\n]+ \\(error 2\\)")
            message(FATAL_ERROR "the Windows host, built against ${name}, did not report a missing file's cause (${rc}):\n${out}${err}")
        endif()
        message(STATUS "the Windows host against ${name}: ${out}${err}")
    endif()

    # docs/pairs.md's mingw-w64 lines for a host with pairs, as written, run
    # by the shell with the document's variables set; the exe, with only the
    # DLL beside it, must run under Wine.
    if(NOT MSVC_LIKE AND PAIRS_DOC)
        get_filename_component(compiler "${CC}" NAME)
        string(REGEX MATCH "^[a-z0-9_]+-w64-mingw32" triple "${compiler}")
        set(dir "${WORK}/pairs-host")
        file(MAKE_DIRECTORY "${dir}")
        file(WRITE "${dir}/myhost.c" [=[
#include <stdio.h>
#include <zelIOStub.h>
#include <zelIOStub/faults.h>
#include <zelIOStub/memfs.h>
int main(void) {
    char back[8] = {0};
    zelStub *s;
    faultsStubWrap(memfsStubCreate, memfsStubDelete);
    zelRegisterFS(faultsStubCreate, faultsStubDelete);
    s = zelCreateStub("note", 1);
    if (s == NULL || s->write(s->handle, "paired", 6) != 6) return 1;
    zelDeleteStub(s);
    s = zelCreateStub("note", 0);
    if (s == NULL || s->read(s->handle, back, 6) != 6) return 1;
    zelDeleteStub(s);
    puts(back);
    return 0;
}
]=])
        zel_doc_commands("docs/pairs.md's mingw-w64 lines" "${PAIRS_DOC}" mingw_pairs "${dir}" "TRIPLE=${triple}"
            "ZEL=${zel}")
        file(COPY "${zel}/bin/zelIOStub.dll" DESTINATION "${dir}")
        execute_process(COMMAND ${emulator} "${dir}/myhost.exe" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0 OR NOT out MATCHES "^paired")
            message(FATAL_ERROR "a host built by docs/pairs.md's mingw-w64 lines did not run with only the DLL beside it (${rc}):\n${out}${err}")
        endif()
    endif()

    # docs/windows.md's freestanding MSVC-ABI host, built by its lines with
    # the zip's script and run: clang-cl and lld-link link it on Linux.
    if(CLANG_CL)
        zel_marked_block("${WINDOWS_DOC}" "<!-- example: freestanding_host.c -->\n```c\n" freestanding)
        string(REGEX MATCH "windows-(x86|x64)-" ignored "${name}")
        set(dir "${WORK}/freestanding-host")
        file(REMOVE_RECURSE "${dir}")
        file(WRITE "${dir}/freestanding_host.c" "${freestanding}\n")
        zel_doc_commands("docs/windows.md's lines for a freestanding host" "${WINDOWS_DOC}" msvc_freestanding "${dir}"
            "ZEL=${zel}" "ARCH=${CMAKE_MATCH_1}")
        execute_process(COMMAND ${emulator} "${dir}/host.exe" WORKING_DIRECTORY "${dir}"
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0 OR NOT out STREQUAL "from the DLL\n")
            message(FATAL_ERROR "docs/windows.md's freestanding host, built against ${name}, did not print "
                "what it wrote (${rc}):\n${out}${err}")
        endif()
    endif()

    # docs/windows.md's CMake lines for a mingw-w64 host of the zip pair,
    # as written, for a project built as the document says: with GCC's
    # runtimes and zlib's DLL, which it names, and static. Run where Windows
    # would run it: Wine's own zlib1.dll may not stand in for the one
    # shipped.
    if(NOT MSVC_LIKE)
        get_filename_component(compiler "${CC}" NAME)
        string(REGEX MATCH "^[a-z0-9_]+-w64-mingw32" triple "${compiler}")
        # What the document says to ship, and where the toolchain keeps it.
        file(READ "${WINDOWS_DOC}" doc)
        string(REGEX MATCH "What to ship beside a mingw-w64 host:[^\n]*(\n[^\n]+)*" ship "${doc}")
        string(REGEX MATCHALL "`[A-Za-z0-9_+-]+\\.dll`" named "${ship}")
        string(REGEX MATCHALL "`/usr/[^`]+/`" folders "${ship}")
        string(REPLACE "`" "" named "${named}")
        string(REPLACE "`" "" folders "${folders}")
        string(REPLACE "<triple>" "${triple}" folders "${folders}")
        set(archive "${WORK}/cmake-host-assets.zip")
        file(WRITE "${WORK}/cmake-host-assets/readme.txt" "from the archive\n")
        zel_run("${CMAKE_COMMAND}" -E chdir "${WORK}/cmake-host-assets" "${CMAKE_COMMAND}" -E tar cf "${archive}"
            --format=zip readme.txt)
        foreach(way shared static)
            set(dir "${WORK}/cmake-host-${way}")
            file(REMOVE_RECURSE "${dir}")
            set(static "")
            if(way STREQUAL "static")
                set(static "set(ZLIB_USE_STATIC_LIBS ON)\n")
            endif()
            file(WRITE "${dir}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.24)\nproject(myhost C CXX)\n"
                "${static}find_package(zelIOStub CONFIG REQUIRED)\nadd_executable(myhost myhost.c)\n"
                "target_link_libraries(myhost PRIVATE zelIOStub::zelIOStub zelIOStub::zipfs)\n")
            if(way STREQUAL "static")
                file(APPEND "${dir}/CMakeLists.txt" "target_link_options(myhost PRIVATE -static)\n")
            endif()
            file(WRITE "${dir}/myhost.c" [=[
#include <stdio.h>
#include <zelIOStub.h>
#include <zelIOStub/zipfs.h>
int main(int argc, char **argv) {
    char line[64] = {0};
    zelStub *s;
    if (argc != 2 || zipfsMount(argv[1], cfileStubCreate, cfileStubDelete, "") != 0) return 2;
    zelRegisterFS(zipfsStubCreate, zipfsStubDelete);
    s = zelCreateStub("readme.txt", 0);
    if (s == NULL || s->read(s->handle, line, sizeof line - 1) <= 0) return 3;
    zelDeleteStub(s);
    fputs(line, stdout);
    return 0;
}
]=])
            zel_doc_commands("docs/windows.md's CMake lines (${way})" "${WINDOWS_DOC}" mingw_cmake "${dir}"
                "TRIPLE=${triple}" "ZEL=${zel}")
            set(exe "${dir}/build/myhost.exe")
            zel_capture(headers "${OBJDUMP}" -p "${exe}")
            string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
            string(REPLACE "DLL Name: " "" imports "${imports}")
            list(REMOVE_ITEM imports KERNEL32.dll msvcrt.dll)
            set(run "${dir}/run")
            file(COPY "${exe}" "${zel}/bin/zelIOStub.dll" DESTINATION "${run}")
            if(way STREQUAL "shared")
                # Without the runtimes it must not start, as on Windows.
                execute_process(COMMAND "${CMAKE_COMMAND}" -E env WINEDLLOVERRIDES=zlib1=n ${emulator} "${run}/myhost.exe"
                    "${archive}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
                if(NOT rc EQUAL 53)
                    message(FATAL_ERROR "a host needing GCC's runtimes and zlib1.dll ran with zelIOStub.dll alone "
                        "beside it, or failed otherwise than docs/windows.md says (${rc}):\n${out}${err}")
                endif()
                foreach(import IN LISTS imports)
                    if(NOT import IN_LIST named)
                        message(FATAL_ERROR "a host of the zip pair built by docs/windows.md's CMake lines needs "
                            "${import}, which the document does not name: ${imports}")
                    endif()
                    if(import STREQUAL "zelIOStub.dll")
                        continue()
                    endif()
                    set(found "")
                    foreach(folder IN LISTS folders)
                        if(EXISTS "${folder}${import}")
                            set(found "${folder}${import}")
                        endif()
                    endforeach()
                    if(NOT found)
                        message(FATAL_ERROR "${import} is in none of the folders docs/windows.md names: ${folders}")
                    endif()
                    file(COPY "${found}" DESTINATION "${run}")
                endforeach()
            elseif(NOT imports STREQUAL "zelIOStub.dll")
                message(FATAL_ERROR "a host built static by docs/windows.md's CMake lines needs more than zelIOStub.dll: ${imports}")
            endif()
            if(way STREQUAL "shared")
                # The document's lines for running with Wine's zlib1.dll
                # forbidden, in a prefix of their own, new.
                file(COPY "${archive}" DESTINATION "${run}")
                file(RENAME "${run}/cmake-host-assets.zip" "${run}/assets.zip")
                list(GET emulator -1 loader)
                zel_doc_commands("docs/windows.md's Wine lines" "${WINDOWS_DOC}" wine_zlib_forbidden "${run}"
                    "WINE=${loader}")
                file(REMOVE_RECURSE "${run}/wineprefix")
            endif()
            execute_process(COMMAND "${CMAKE_COMMAND}" -E env WINEDLLOVERRIDES=zlib1=n ${emulator} "${run}/myhost.exe"
                "${archive}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
            if(NOT rc EQUAL 0 OR NOT out STREQUAL "from the archive\n")
                message(FATAL_ERROR "a host built ${way} by docs/windows.md's CMake lines did not run beside the DLLs "
                    "the document names (${rc}):\n${out}${err}")
            endif()
        endforeach()
    endif()
else()
    message(FATAL_ERROR "FORMAT must be deb or zip")
endif()
