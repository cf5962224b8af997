# Installs the build into a fresh prefix, then builds and runs a consumer
# against it twice: through find_package and through pkg-config.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consumer/consume.cmake)

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
zel_run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
zel_consume("${prefix}" "${LIBDIR}" "${WORK}")
