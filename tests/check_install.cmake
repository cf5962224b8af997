# Installs the build into a fresh prefix, then builds and runs a consumer
# against it twice: through find_package and through pkg-config, and the
# README's examples of the pairs for hosts; and the first again from a build
# with absolute install folders.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consumer/consume.cmake)

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
zel_run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
zel_consume("${prefix}" "${LIBDIR}" "${WORK}")
include(${CMAKE_CURRENT_LIST_DIR}/pairs_consumer/consume_pairs.cmake)
zel_consume_pairs("${prefix}" "${LIBDIR}" "${WORK}/pairs")

# A host that enables only C: the C pairs build; a C++ one stops the
# configure, naming CXX, rather than failing to link.
foreach(pair faults zipfs)
    set(dir "${WORK}/c-only-${pair}")
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${dir}/main.c" "int main(void) { return 0; }\n")
    file(WRITE "${dir}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.19)\nproject(conly C)\n"
        "find_package(zelIOStub REQUIRED)\nadd_executable(host main.c)\n"
        "target_link_libraries(host PRIVATE zelIOStub::zelIOStub zelIOStub::${pair})\n")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${dir}" -B "${dir}/build" -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}"
            "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${CFLAGS}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(pair STREQUAL "faults" AND NOT rc EQUAL 0)
        message(FATAL_ERROR "a C-only host of the faults pair did not configure:\n${out}${err}")
    elseif(pair STREQUAL "zipfs" AND (rc EQUAL 0 OR NOT err MATCHES "enable CXX"))
        message(FATAL_ERROR "a C-only host of the zip pair configured, or without naming CXX (${rc}):\n${out}${err}")
    endif()
endforeach()

# docs/pairs.md's line for a zstd archive, as written but for its prefix,
# by the installed makezip.py: the entries it names, of method 93.
find_program(PYTHON3 python3)
find_program(ZSTD zstd)
if(PYTHON3 AND ZSTD)
    file(READ "${PAIRS_DOC}" doc)
    string(REPLACE "\n" " " doc "${doc}")
    if(NOT doc MATCHES "`(python3 /opt/zel/[^`]*makezip\\.py[^`]*)`")
        message(FATAL_ERROR "docs/pairs.md has no makezip.py line")
    endif()
    string(REPLACE "/opt/zel" "${prefix}" line "${CMAKE_MATCH_1}")
    separate_arguments(line UNIX_COMMAND "${line}")
    set(dir "${WORK}/makezip")
    file(WRITE "${dir}/level1.txt" "one\n")
    file(WRITE "${dir}/dir/level2.txt" "two\n")
    zel_run("${CMAKE_COMMAND}" -E chdir "${dir}" ${line})
    execute_process(COMMAND "${PYTHON3}" -c "import zipfile; print(*[(i.filename, i.compress_type) for i in zipfile.ZipFile('levels.zip').infolist()])"
        WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE listed COMMAND_ERROR_IS_FATAL ANY)
    if(NOT listed STREQUAL "('level1.txt', 93) ('dir/level2.txt', 93)\n")
        message(FATAL_ERROR "docs/pairs.md's makezip.py line made: ${listed}")
    endif()
endif()

# A host that asks for the version before the last break is refused at
# configure, naming the version it asked for (docs/changelog.md).
set(dir "${WORK}/old-major")
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.19)\nproject(oldhost C)\n"
    "find_package(zelIOStub 1.0 CONFIG REQUIRED)\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${dir}" -B "${dir}/build" -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}"
        "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${CFLAGS}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "requested[ \n]+version[ \n]+\"1\\.0\"")
    message(FATAL_ERROR "a host asking for zelIOStub 1.0 configured, or without naming the version (${rc}):\n${out}${err}")
endif()

# Absolute install folders, as a distribution's build may give them: the
# .pc file names them as they are (no walk from its own folder). Outside the
# build tree, where CMake allows installed include folders to be.
set(temporary "$ENV{TMPDIR}")
if(NOT temporary)
    set(temporary /tmp)
endif()
string(RANDOM LENGTH 8 tag)
set(absolute "${temporary}/zel-absolute-${tag}")
zel_run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${absolute}/build" -G Ninja "-DCMAKE_C_COMPILER=${CC}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_FLAGS=${CFLAGS}" "-DCMAKE_CXX_FLAGS=${CFLAGS}"
    -DBUILD_TESTING=OFF -DZEL_CONTRACT_KIT=OFF -DZEL_BUILD_EXAMPLES=OFF
    "-DCMAKE_INSTALL_PREFIX=${absolute}/prefix" "-DCMAKE_INSTALL_LIBDIR=${absolute}/libs"
    "-DCMAKE_INSTALL_INCLUDEDIR=${absolute}/headers")
zel_run("${CMAKE_COMMAND}" --build "${absolute}/build")
zel_run("${CMAKE_COMMAND}" --install "${absolute}/build")
file(READ "${absolute}/libs/pkgconfig/zelIOStub.pc" pc)
if(NOT pc MATCHES "\nlibdir=${absolute}/libs\n" OR NOT pc MATCHES "\nincludedir=${absolute}/headers\n")
    message(FATAL_ERROR "the .pc file does not name the absolute install folders:\n${pc}")
endif()
zel_consume("${absolute}/prefix" "${absolute}/libs" "${absolute}/consumer")
file(REMOVE_RECURSE "${absolute}")
