# zel_consume(PREFIX LIBDIR WORK [SYSROOT DIR]): builds the consumer in this
# folder against the library installed under PREFIX (libraries in
# PREFIX/LIBDIR; an absolute LIBDIR as it is) twice, through find_package and
# through pkg-config, and runs both. SYSROOT: the root a package's literal
# paths are relative to. Needs CC, CFLAGS and PKG_CONFIG set by the caller.
include(${CMAKE_CURRENT_LIST_DIR}/../run.cmake)

function(zel_consume prefix libdir work)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "SYSROOT" "")
    set(source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
    # The package lies under the prefix, where find_package looks, unless the
    # library folder is elsewhere.
    set(find "-DCMAKE_PREFIX_PATH=${prefix}")
    if(IS_ABSOLUTE "${libdir}")
        set(find "-DzelIOStub_DIR=${libdir}/cmake/zelIOStub")
    else()
        set(libdir "${prefix}/${libdir}")
    endif()
    zel_run("${CMAKE_COMMAND}" -S "${source}" -B "${work}/cmake" -G Ninja
        "${find}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${CFLAGS}")
    zel_run("${CMAKE_COMMAND}" --build "${work}/cmake")
    zel_run("${work}/cmake/consumer" "${work}/via-cmake.bin")

    set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
    if(arg_SYSROOT)
        # Every folder named, system ones too, and under the sysroot.
        set(ENV{PKG_CONFIG_SYSROOT_DIR} "${arg_SYSROOT}")
        set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
        set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)
    endif()
    execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs zelIOStub
        RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    unset(ENV{PKG_CONFIG_SYSROOT_DIR})
    unset(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS})
    unset(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS})
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config does not find zelIOStub under ${libdir}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(cflags UNIX_COMMAND "${CFLAGS}")
    zel_run("${CC}" ${cflags} "${source}/main.c" ${flags} "-Wl,-rpath,${libdir}" -o "${work}/pc-consumer")
    zel_run("${work}/pc-consumer" "${work}/via-pkg-config.bin")
endfunction()
