cmake_minimum_required(VERSION 3.21)
# Runs a test program beside a given build of the library: both are copied
# into WORK, where the loader finds that DLL first. ENVIRONMENT: NAME=VALUE
# settings for the program.
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${RUNNER}" "${LIBRARY}" DESTINATION "${WORK}")
get_filename_component(runner "${RUNNER}" NAME)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} ${EMULATOR} "${WORK}/${runner}" WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}${err}")
# GoogleTest says PASSED only when every test ran and passed.
if(NOT rc EQUAL 0 OR NOT out MATCHES "\\[  PASSED  \\]")
    message(FATAL_ERROR "${runner} failed (${rc}) beside ${LIBRARY}")
endif()
