# zel_consume_pairs(PREFIX LIBDIR WORK): builds the examples of the pairs
# for hosts in PAIRS_DOC (docs/pairs.md) and the README against the library installed under
# PREFIX (libraries in PREFIX/LIBDIR) twice, as the document says: with
# CMake, and with the plain compiler lines; runs both. Needs PAIRS_DOC, CC,
# CXX and CFLAGS (for both languages: -m32, say) set by the caller, and
# INFLATER: the zip pair's in the library's build (isal, zlib), and
# METHODS: its other methods (bzip2,lzma,zstd or none), which the
# consumer's build, on the same machine and target, must choose too.
include(${CMAKE_CURRENT_LIST_DIR}/../run.cmake)

function(zel_consume_pairs prefix libdir work)
    set(source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
    set(examples "${work}/examples")
    file(REMOVE_RECURSE "${examples}")
    # Eight in docs/pairs.md, and the in-memory and zip pairs' in the README
    # beside docs/.
    file(READ "${PAIRS_DOC}" readme)
    get_filename_component(docs "${PAIRS_DOC}" DIRECTORY)
    file(READ "${docs}/../README.md" front)
    string(APPEND readme "\n${front}")
    string(REGEX MATCHALL "<!-- example: [a-z_]+\\.c -->\n```c\n" markers "${readme}")
    list(LENGTH markers count)
    if(NOT count EQUAL 10)
        message(FATAL_ERROR "${PAIRS_DOC} and the README have ${count} marked examples of the pairs, not 10")
    endif()
    foreach(marker IN LISTS markers)
        string(REGEX MATCH "example: ([a-z_]+\\.c)" ignored "${marker}")
        set(name "${CMAKE_MATCH_1}")
        string(FIND "${readme}" "${marker}" at)
        string(LENGTH "${marker}" length)
        math(EXPR at "${at} + ${length}")
        string(SUBSTRING "${readme}" ${at} -1 rest)
        string(FIND "${rest}" "\n```" end)
        string(SUBSTRING "${rest}" 0 ${end} code)
        file(WRITE "${examples}/${name}" "${code}\n")
    endforeach()

    zel_run("${CMAKE_COMMAND}" -S "${source}" -B "${work}/cmake" -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}"
        "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_FLAGS=${CFLAGS}"
        "-DCMAKE_CXX_FLAGS=${CFLAGS}" "-DEXAMPLES=${examples}" "-DINFLATER=${INFLATER}" "-DMETHODS=${METHODS}")
    zel_run("${CMAKE_COMMAND}" --build "${work}/cmake")
    # An archive for the zip pair's example, made by CMake's own zip writer.
    file(MAKE_DIRECTORY "${work}/assets")
    file(COPY_FILE "${source}/main.c" "${work}/assets/readme.txt")
    zel_run("${CMAKE_COMMAND}" -E chdir "${work}/assets" "${CMAKE_COMMAND}" -E tar cf ../assets.zip --format=zip
        readme.txt)
    zel_run("${work}/cmake/pairs_consumer" "${source}/main.c" "${work}/assets.zip" "${METHODS}")

    # The document's lines without CMake, with every source the pairs have.
    set(pairs "${prefix}/share/zelIOStub/pairs")
    set(plain "${work}/plain")
    file(MAKE_DIRECTORY "${plain}")
    file(GLOB example_sources "${examples}/*.c")
    separate_arguments(flags UNIX_COMMAND "${CFLAGS}")
    execute_process(COMMAND "${CC}" ${flags} -I${prefix}/include -c "${source}/main.c" ${example_sources}
            "${pairs}/wrappers/faults.c" "${pairs}/wrappers/trace.c" "${pairs}/wrappers/readonly.c" "${pairs}/confine/confine.c"
            "${pairs}/confine/platform_posix.c"
        WORKING_DIRECTORY "${plain}" COMMAND_ERROR_IS_FATAL ANY)
    # The other methods as the document says: a definition each, and its
    # library at the link.
    set(definitions "")
    set(libraries "")
    foreach(method IN ITEMS bzip2 lzma zstd)
        if(METHODS MATCHES "${method}")
            string(TOUPPER ${method} upper)
            string(REPLACE "bzip2" "bz2" library ${method})
            list(APPEND definitions -DZEL_ZIPFS_${upper}=1)
            list(APPEND libraries -l${library})
        endif()
    endforeach()
    execute_process(COMMAND "${CXX}" ${flags} -std=c++14 -I${prefix}/include ${definitions} -c "${pairs}/memfs/memfs.cpp"
            "${pairs}/zipfs/zipfs.cpp" "${pairs}/zipfs/directory.cpp" "${pairs}/zipfs/reader.cpp"
            "${pairs}/zipfs/inflate.cpp" "${pairs}/zipfs/inflate_isal.cpp" "${pairs}/zipfs/methods.cpp"
        WORKING_DIRECTORY "${plain}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB searchfs "${pairs}/searchfs/*.cpp")
    execute_process(COMMAND "${CXX}" ${flags} -std=c++17 -I${prefix}/include -c ${searchfs} "${pairs}/loader/loader.cpp"
        WORKING_DIRECTORY "${plain}" COMMAND_ERROR_IS_FATAL ANY)
    file(GLOB objects "${plain}/*.o")
    execute_process(COMMAND "${CXX}" ${flags} ${objects} -pthread -L${prefix}/${libdir} -lzelIOStub -lz ${libraries}
            -Wl,-rpath,${prefix}/${libdir} -o "${plain}/pairs_consumer"
        WORKING_DIRECTORY "${plain}" COMMAND_ERROR_IS_FATAL ANY)
    zel_run("${plain}/pairs_consumer" "${source}/main.c" "${work}/assets.zip" "${METHODS}")

    # docs/pairs.md's lines for a host of the search path, as written but
    # for their first line, which names this install, and their second
    # where this machine lacks a method's library; for the native target
    # only (the lines carry no -m32). The host reads every method they
    # name, and no other.
    if(CFLAGS STREQUAL "")
        zel_marked_block("${PAIRS_DOC}" "<!-- commands: linux_search -->\n```sh\n" lines)
        string(FIND "${lines}" "\n" at)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${lines}" ${at} -1 lines)
        set(settings "ZEL='${prefix}' LIB='${prefix}/${libdir}'")
        if(NOT METHODS STREQUAL "bzip2,lzma,zstd")
            string(REGEX REPLACE "METHODS=[^\n]*\n" "" lines "${lines}")
            string(REPLACE ";" " " definitions "${definitions}")
            string(REPLACE ";" " " libraries "${libraries}")
            string(APPEND settings " METHODS='${definitions}' LIBS='${libraries}'")
        endif()
        set(dir "${work}/search-host")
        file(REMOVE_RECURSE "${dir}")
        file(MAKE_DIRECTORY "${dir}")
        file(WRITE "${dir}/myhost.c" [=[
#include <stdio.h>
#include <string.h>
#include <zelIOStub.h>
#include <zelIOStub/searchfs.h>
#include <zelIOStub/zipfs.h>
/* archive, then the methods it must read beyond stored and deflated. */
int main(int argc, char **argv) {
    static const struct {
        const char *name;
        int32_t method;
    } methods[] = {{"bzip2", ZIPFS_BZIP2}, {"lzma", ZIPFS_LZMA}, {"lzma", ZIPFS_XZ}, {"zstd", ZIPFS_ZSTD}};
    char line[16] = {0};
    size_t i;
    zelStub *s;
    if (argc != 3 || searchfsMountArchive(argv[1], cfileStubCreate, cfileStubDelete, "assets", 0) < 0) return 1;
    for (i = 0; i < sizeof methods / sizeof methods[0]; ++i) {
        if (zipfsReadsMethod(methods[i].method) != (strstr(argv[2], methods[i].name) != NULL)) {
            printf("method %d read: %d\n", (int)methods[i].method, (int)zipfsReadsMethod(methods[i].method));
            return 1;
        }
    }
    s = searchfsStubCreate("assets/readme.txt", 0);
    if (s == NULL || s->read(s->handle, line, 15) <= 0) return 1;
    searchfsStubDelete(s);
    searchfsUnmountAll();
    puts("searched");
    return 0;
}
]=])
        # Not through cmake -E chdir, which splits the lines' quoted words.
        execute_process(COMMAND sh -ec "${settings}\n${lines}" WORKING_DIRECTORY "${dir}" COMMAND_ERROR_IS_FATAL ANY)
        zel_run("${dir}/myhost" "${work}/assets.zip" "${METHODS}")
    endif()
endfunction()
