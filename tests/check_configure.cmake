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
