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
