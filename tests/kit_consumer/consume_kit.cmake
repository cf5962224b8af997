# zel_consume_kit(PREFIX CXX STANDARD WORK): builds tests/kit_consumer against
# the kit installed under PREFIX with the compiler CXX, at STANDARD (empty:
# the compiler's default), and runs it; the kit must pass on both pairs.
include(${CMAKE_CURRENT_LIST_DIR}/../run.cmake)

function(zel_consume_kit prefix compiler standard work)
    get_filename_component(name "${compiler}" NAME)
    set(build "${work}/kit-${name}-${standard}")
    set(args "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${compiler}")
    if(standard)
        list(APPEND args "-DCMAKE_CXX_STANDARD=${standard}")
    endif()
    zel_run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_FUNCTION_LIST_DIR}" -B "${build}" -G Ninja ${args})
    zel_run("${CMAKE_COMMAND}" --build "${build}" -v)
    execute_process(COMMAND "${build}/kit_consumer" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "PASSED  \\] [1-9][0-9]* tests" OR NOT out MATCHES "Archive/StubContract"
       OR NOT out MATCHES "MemFS/StubContract")
        message(FATAL_ERROR "the kit did not pass on both pairs (${name}, C++ '${standard}', ${rc}):\n${out}${err}")
    endif()
    message(STATUS "${name}, C++ '${standard}': the kit passed on both pairs")
endfunction()
