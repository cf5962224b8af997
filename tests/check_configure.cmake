# Configures the project as a user or a distribution does, with no preset:
# warnings are not errors, and an install folder given untyped on the
# command line (as debhelper gives CMAKE_INSTALL_LIBDIR) stays as given.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE "${WORK}")
zel_run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G Ninja "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
    -DBUILD_TESTING=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_INSTALL_LIBDIR=lib/some-triplet)
file(READ "${WORK}/CMakeCache.txt" cache)
if(NOT cache MATCHES "\nZEL_WARNINGS_AS_ERRORS:BOOL=OFF\n")
    message(FATAL_ERROR "warnings are errors by default")
endif()
file(READ "${WORK}/compile_commands.json" commands)
# A distribution's own flags may make single warnings errors (-Werror=...).
if(commands MATCHES "-Werror[ \"]|/WX")
    message(FATAL_ERROR "a default build compiles with warnings as errors")
endif()
if(NOT cache MATCHES "\nCMAKE_INSTALL_LIBDIR:PATH=lib/some-triplet\n")
    string(REGEX MATCH "\nCMAKE_INSTALL_LIBDIR[^\n]*" seen "${cache}")
    message(FATAL_ERROR "an untyped relative CMAKE_INSTALL_LIBDIR did not stay as given:${seen}")
endif()
file(REMOVE_RECURSE "${WORK}")

# docs/using.md's lines for a build without the tests, as written but for
# their two folders: the library installs, and no test program was built.
zel_marked_block("${SOURCE}/docs/using.md" "<!-- commands: build_without_tests -->\n```sh\n" lines)
string(REGEX REPLACE "^BUILD=[^\n]*\nPREFIX=[^\n]*\n" "" commands "${lines}")
if(commands STREQUAL lines)
    message(FATAL_ERROR "docs/using.md's build lines no longer start by setting BUILD and PREFIX:\n${lines}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "BUILD=${WORK}/release" "PREFIX=${WORK}/prefix" "CC=${CC}" "CXX=${CXX}"
        sh -ec "${commands}"
    WORKING_DIRECTORY "${SOURCE}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB_RECURSE libraries "${WORK}/prefix/lib*/libzelIOStub.so.1")
file(GLOB_RECURSE tests "${WORK}/release/bin/zel_*tests*")
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK}/prefix/include/zelIOStub.h" OR NOT libraries OR tests)
    message(FATAL_ERROR "docs/using.md's build lines did not install the library alone (${rc}; tests built: "
        "${tests}):\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")

# Without zlib, the zip pair's tests are still listed, and shown as skipped
# with their reason, never silently absent.
zel_run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G Ninja "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}"
    -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON)
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" -R "^zipfs\\." WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "zipfs\\.tests\\.without_zlib1g-dev \\(Skipped\\)")
    message(FATAL_ERROR "without zlib the zip pair's tests are not shown as skipped with the reason:\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
