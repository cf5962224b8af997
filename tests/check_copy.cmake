cmake_minimum_required(VERSION 3.21)
# Runs the example copy tool. With EXPECT_ERROR, it must fail (exit 1) with
# a message matching it; else the copy must be byte for byte the source.
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
if(NOT EXPECT_ERROR)
    file(REMOVE "${DEST}")
endif()
execute_process(COMMAND ${EMULATOR} "${COPY_COMMAND}" ${FLAG} "${SOURCE}" "${DEST}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(EXPECT_ERROR)
    # Wine's runner hands the program's stderr on as its stdout.
    if(NOT rc EQUAL 1 OR NOT "${err}${out}" MATCHES "${EXPECT_ERROR}")
        message(FATAL_ERROR "zelcopy ${FLAG} ${SOURCE} ${DEST}: expected exit 1 and '${EXPECT_ERROR}', "
            "got ${rc}: ${out}${err}")
    endif()
    message(STATUS "${err}${out}")
    return()
endif()
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "zelcopy ${FLAG} exited with ${rc}: ${out}${err}")
endif()
file(SHA256 "${SOURCE}" want)
file(SHA256 "${DEST}" got)
if(NOT want STREQUAL got)
    message(FATAL_ERROR "the copy differs from the source")
endif()
message(STATUS "${out}")
