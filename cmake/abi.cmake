# ABI guard: MODE=check compares the built library with the checked-in
# baseline and fails on any change; MODE=update writes a new baseline.
cmake_minimum_required(VERSION 3.25)

set(common --headers-dir "${HEADERS}" --drop-private-types)
if(MODE STREQUAL "update")
    execute_process(COMMAND "${ABIDW}" ${common} --no-corpus-path --no-comp-dir-path "${LIBRARY}"
        OUTPUT_VARIABLE abi RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "abidw failed")
    endif()
    # Keep build machines' paths out of the baseline.
    string(REPLACE "${SOURCE_DIR}/" "" abi "${abi}")
    file(WRITE "${BASELINE}" "${abi}")
    message(STATUS "wrote ${BASELINE}")
else()
    execute_process(COMMAND "${ABIDIFF}" --headers-dir2 "${HEADERS}" --drop-private-types "${BASELINE}" "${LIBRARY}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "the ABI differs from ${BASELINE} (abidiff ${rc}):\n${report}${err}\n"
            "If the change is meant, rebuild the baseline: cmake --build <build> --target abi-baseline")
    endif()
    message(STATUS "ABI matches ${BASELINE}")
endif()
