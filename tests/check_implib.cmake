# Installs the build into a fresh prefix, then configures a consumer with a
# GNU and with a Microsoft-style compiler: each must be given its own import
# library by the installed package. (The cross toolchains search only their
# sysroot for packages, so the package folder is named outright.)
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
zel_run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
foreach(consumer IN ITEMS "${GNU_TOOLCHAIN}|libzelIOStub.dll.a|gnu" "${MSVC_TOOLCHAIN}|zelIOStub.lib|msvc")
    string(REPLACE "|" ";" consumer "${consumer}")
    list(GET consumer 0 toolchain)
    list(GET consumer 1 expect)
    list(GET consumer 2 name)
    zel_run("${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/implib_probe" -B "${WORK}/${name}" -G Ninja
        "-DCMAKE_TOOLCHAIN_FILE=${toolchain}" "-DzelIOStub_DIR=${prefix}/lib/cmake/zelIOStub" "-DEXPECT=${expect}")
endforeach()
