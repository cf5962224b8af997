# Installs the build into a fresh prefix, then builds and runs a consumer
# against it twice: through find_package and through pkg-config, and the
# README's examples of the pairs for hosts; and the first again from a build
# with absolute install folders.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consumer/consume.cmake)

file(REMOVE_RECURSE "${WORK}")
set(prefix "${WORK}/prefix")
zel_run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
zel_consume("${prefix}" "${LIBDIR}" "${WORK}")
include(${CMAKE_CURRENT_LIST_DIR}/pairs_consumer/consume_pairs.cmake)
zel_consume_pairs("${prefix}" "${LIBDIR}" "${WORK}/pairs")

# Absolute install folders, as a distribution's build may give them: the
# .pc file names them as they are (no walk from its own folder). Outside the
# build tree, where CMake allows installed include folders to be.
set(temporary "$ENV{TMPDIR}")
if(NOT temporary)
    set(temporary /tmp)
endif()
string(RANDOM LENGTH 8 tag)
set(absolute "${temporary}/zel-absolute-${tag}")
zel_run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${absolute}/build" -G Ninja "-DCMAKE_C_COMPILER=${CC}"
    "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_FLAGS=${CFLAGS}" "-DCMAKE_CXX_FLAGS=${CFLAGS}"
    -DBUILD_TESTING=OFF -DZEL_CONTRACT_KIT=OFF -DZEL_BUILD_EXAMPLES=OFF
    "-DCMAKE_INSTALL_PREFIX=${absolute}/prefix" "-DCMAKE_INSTALL_LIBDIR=${absolute}/libs"
    "-DCMAKE_INSTALL_INCLUDEDIR=${absolute}/headers")
zel_run("${CMAKE_COMMAND}" --build "${absolute}/build")
zel_run("${CMAKE_COMMAND}" --install "${absolute}/build")
file(READ "${absolute}/libs/pkgconfig/zelIOStub.pc" pc)
if(NOT pc MATCHES "\nlibdir=${absolute}/libs\n" OR NOT pc MATCHES "\nincludedir=${absolute}/headers\n")
    message(FATAL_ERROR "the .pc file does not name the absolute install folders:\n${pc}")
endif()
zel_consume("${absolute}/prefix" "${absolute}/libs" "${absolute}/consumer")
file(REMOVE_RECURSE "${absolute}")
