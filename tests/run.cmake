# Helpers for the test scripts (cmake -P): run a command and fail the test
# with its output if it fails.
#   zel_run(COMMAND...)            prints what it wrote
#   zel_capture(OUT COMMAND...)    returns what it wrote to standard output
function(zel_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}${err}")
    endif()
    message(STATUS "${out}")
endfunction()

function(zel_capture out)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${text}${err}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
