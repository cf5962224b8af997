# The project used inside another one's build, both ways hosts vendor it
# (WAY: add_subdirectory or FetchContent), from a copy of SOURCE without its
# builds: the host gets the library and no test, target, install rule or
# setting of the project's own, and warnings are not errors there.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE "${WORK}")
set(host "${WORK}/host")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/subproject/" DESTINATION "${host}")
set(copy "${host}/vendor/zelIOStub")
# Builds made inside the tree stay out of the copy: the presets' build/,
# debhelper's obj-<triplet>/, and the one running this.
file(COPY "${SOURCE}/" DESTINATION "${copy}" PATTERN ".git" EXCLUDE
    REGEX "^${SOURCE}/(build|obj-[^/]+)(/|$)" EXCLUDE REGEX "^${BINARY}(/|$)" EXCLUDE)
set(args -DZEL_WAY=${WAY})
if(WAY STREQUAL "FetchContent")
    # A local repository of the copy: FetchContent clones it, no network.
    find_program(GIT git REQUIRED)
    set(ENV{GIT_AUTHOR_NAME} zel)
    set(ENV{GIT_AUTHOR_EMAIL} zel@zeliostub.invalid)
    set(ENV{GIT_COMMITTER_NAME} zel)
    set(ENV{GIT_COMMITTER_EMAIL} zel@zeliostub.invalid)
    zel_run("${GIT}" -C "${copy}" init -q)
    zel_run("${GIT}" -C "${copy}" add -A)
    zel_run("${GIT}" -C "${copy}" commit -q -m vendored)
    zel_capture(rev "${GIT}" -C "${copy}" rev-parse HEAD)
    string(STRIP "${rev}" rev)
    file(RENAME "${copy}" "${WORK}/repository")
    list(APPEND args "-DZEL_GIT=${WORK}/repository" "-DZEL_REV=${rev}")
endif()

if(TOOLCHAIN)
    list(APPEND args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
else()
    list(APPEND args "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}")
endif()
zel_run("${CMAKE_COMMAND}" -S "${host}" -B "${host}/build" -G Ninja ${args})
zel_run("${CMAKE_COMMAND}" --build "${host}/build")

file(READ "${host}/build/zel-compile-options.txt" options)
if(options MATCHES "(-Werror|/WX)")
    message(FATAL_ERROR "the library makes warnings errors in the host's build: ${options}")
endif()

zel_capture(listing "${CMAKE_CTEST_COMMAND}" --test-dir "${host}/build" -N)
if(NOT listing MATCHES "Total Tests: 1\n" OR NOT listing MATCHES "host\\.round_trip")
    message(FATAL_ERROR "the host's test list holds more than its own test:\n${listing}")
endif()
zel_run("${CMAKE_CTEST_COMMAND}" --test-dir "${host}/build" --output-on-failure)

# Installed: the host and the library it runs with, nothing to build
# against; and the installed host runs.
zel_run("${CMAKE_COMMAND}" --install "${host}/build" --prefix "${WORK}/prefix")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${WORK}/prefix" "${WORK}/prefix/*")
list(SORT installed)
if(TOOLCHAIN)
    set(expected bin/host.exe bin/zelIOStub.dll)
else()
    file(STRINGS "${host}/build/CMakeCache.txt" libdir REGEX "^CMAKE_INSTALL_LIBDIR:")
    string(REGEX REPLACE "^[^=]*=" "" libdir "${libdir}")
    set(expected bin/host ${libdir}/libzelIOStub.so.1 ${libdir}/libzelIOStub.so.1.0.0)
endif()
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installing the host installed ${installed}, not ${expected}")
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
list(GET expected 0 program)
zel_run(${emulator} "${WORK}/prefix/${program}" "${WORK}/installed-round-trip.bin")
if(TOOLCHAIN)
    # The host's build ran its tests in a Wine prefix of its own.
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "WINEPREFIX=${host}/build/wineprefix" wineserver -k)
endif()
message(STATUS "${WAY}: the host got zelIOStub::zelIOStub and nothing else, and runs installed")
