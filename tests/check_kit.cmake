# Installs the build into a fresh prefix, then builds and runs a separate
# project that runs the installed conformance kit on a writable and a
# read-only pair: once with each compiler at its default C++ standard (C++14
# for clang++ 14, C++17 for g++ 12), and with g++ at C++14, 17 and 20.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

if(NOT EXISTS "${GTEST_CONFIG}")
    message("SKIPPED: no installed GoogleTest for this architecture (${GTEST_CONFIG})")
    return()
endif()
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
zel_run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")

include(${CMAKE_CURRENT_LIST_DIR}/kit_consumer/consume_kit.cmake)
foreach(variant "${CXX}|" "${CLANGXX}|" "${CXX}|14" "${CXX}|17" "${CXX}|20")
    string(REPLACE "|" ";" variant "${variant}")
    list(GET variant 0 compiler)
    list(GET variant 1 standard)
    if(compiler)
        zel_consume_kit("${prefix}" "${compiler}" "${standard}" "${WORK}")
    endif()
endforeach()
