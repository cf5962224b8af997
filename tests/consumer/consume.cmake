# zel_consume(PREFIX LIBDIR WORK): builds the consumer in this folder against
# the library installed under PREFIX (libraries in PREFIX/LIBDIR) twice,
# through find_package and through pkg-config, and runs both. Needs CC,
# CFLAGS and PKG_CONFIG set by the caller.
include(${CMAKE_CURRENT_LIST_DIR}/../run.cmake)

function(zel_consume prefix libdir work)
    set(source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
    zel_run("${CMAKE_COMMAND}" -S "${source}" -B "${work}/cmake" -G Ninja
        "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${CFLAGS}")
    zel_run("${CMAKE_COMMAND}" --build "${work}/cmake")
    zel_run("${work}/cmake/consumer" "${work}/via-cmake.bin")

    set(ENV{PKG_CONFIG_PATH} "${prefix}/${libdir}/pkgconfig")
    execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs zelIOStub
        RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config does not find zelIOStub under ${prefix}/${libdir}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(cflags UNIX_COMMAND "${CFLAGS}")
    zel_run("${CC}" ${cflags} "${source}/main.c" ${flags} "-Wl,-rpath,${prefix}/${libdir}" -o "${work}/pc-consumer")
    zel_run("${work}/pc-consumer" "${work}/via-pkg-config.bin")
endfunction()
