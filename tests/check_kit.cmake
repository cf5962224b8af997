# Installs the build into a fresh prefix, then builds and runs a separate
# project that runs the installed conformance kit on the in-memory pair.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consumer/consume.cmake)

if(NOT EXISTS "${GTEST_CONFIG}")
    message("SKIPPED: no installed GoogleTest for this architecture (${GTEST_CONFIG})")
    return()
endif()
file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
zel_run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
zel_run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/kit_consumer" -B "${WORK}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DMEMFS_DIR=${MEMFS_DIR}")
zel_run("${CMAKE_COMMAND}" --build "${WORK}/build")
execute_process(COMMAND "${WORK}/build/kit_consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}${err}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "PASSED  \\] [1-9][0-9]* tests")
    message(FATAL_ERROR "the kit did not pass on the in-memory pair (${rc})")
endif()
