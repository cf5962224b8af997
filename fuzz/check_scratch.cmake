# Runs a fuzzer with -fork=2 for a few seconds, its temporary folder a fresh
# one, and fails unless nothing is left in it afterwards.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/tmp" "${WORK}/corpus")
# (and none in /tmp, where a fuzzer that ignored TMPDIR would leave them)
file(GLOB before "/tmp/zelfuzz-*")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TMPDIR=${WORK}/tmp"
        "${FUZZER}" -fork=2 -max_total_time=6 -ignore_crashes=1 "${WORK}/corpus" "${CORPUS}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the fuzzer failed (${rc}):\n${out}${err}")
endif()
file(GLOB left "${WORK}/tmp/zelfuzz-*")
file(GLOB after "/tmp/zelfuzz-*")
if(before)
    list(REMOVE_ITEM after ${before})
endif()
list(APPEND left ${after})
if(left)
    message(FATAL_ERROR "scratch folders left behind: ${left}")
endif()
file(REMOVE_RECURSE "${WORK}")
