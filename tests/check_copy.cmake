cmake_minimum_required(VERSION 3.21)
# Runs the example copy tool and checks the copy is byte for byte the source.
file(REMOVE "${DEST}")
execute_process(COMMAND ${EMULATOR} "${COPY_COMMAND}" ${FLAG} "${SOURCE}" "${DEST}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zelcopy ${FLAG} exited with ${rc}: ${out}${err}")
endif()
file(SHA256 "${SOURCE}" want)
file(SHA256 "${DEST}" got)
if(NOT want STREQUAL got)
    message(FATAL_ERROR "the copy differs from the source")
endif()
message(STATUS "${out}")
