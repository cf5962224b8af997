# Builds the package with CPack and checks what is inside it.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CPACK}" --config "${BUILD}/CPackConfig.cmake" -B "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cpack failed: ${out}${err}")
endif()

if(FORMAT STREQUAL "deb")
    file(GLOB package "${WORK}/*.deb")
    execute_process(COMMAND dpkg-deb -c "${package}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
    execute_process(COMMAND dpkg-deb -f "${package}" Package Depends OUTPUT_VARIABLE fields)
    set(expected
        "./usr/lib/libzelIOStub.so.1.0.0" "./usr/lib/libzelIOStub.so.1 -> libzelIOStub.so.1.0.0"
        "./usr/lib/libzelIOStub.so -> libzelIOStub.so.1" "./usr/include/zelIOStub.h" "./usr/include/zelIOStub.hpp"
        "./usr/lib/cmake/zelIOStub/zelIOStubConfig.cmake" "./usr/lib/cmake/zelIOStub/zelIOStubTargets.cmake"
        "./usr/lib/pkgconfig/zelIOStub.pc")
    set(forbidden "zelcopy" "gtest" "zel_tests" "memfs")
    if(NOT fields MATCHES "Package: libzeliostub1" OR NOT fields MATCHES "Depends: libc6")
        message(FATAL_ERROR "unexpected control fields:\n${fields}")
    endif()
elseif(FORMAT STREQUAL "zip")
    file(GLOB package "${WORK}/*.zip")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${package}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
    set(expected "/bin/zelIOStub.dll" "/lib/libzelIOStub.dll.a" "/include/zelIOStub.h" "/include/zelIOStub.hpp"
        "/lib/cmake/zelIOStub/zelIOStubConfig.cmake" "/lib/pkgconfig/zelIOStub.pc")
    set(forbidden "zelcopy" "gtest" "zel_tests" "memfs" ".exe")
else()
    message(FATAL_ERROR "FORMAT must be deb or zip")
endif()

if(NOT rc EQUAL 0 OR listing STREQUAL "")
    message(FATAL_ERROR "cannot list ${package}")
endif()
foreach(entry IN LISTS expected)
    string(FIND "${listing}" "${entry}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${package} lacks ${entry}:\n${listing}")
    endif()
endforeach()
foreach(entry IN LISTS forbidden)
    string(FIND "${listing}" "${entry}" at)
    if(NOT at EQUAL -1)
        message(FATAL_ERROR "${package} carries ${entry}, which is not part of the library:\n${listing}")
    endif()
endforeach()
message(STATUS "${package}:\n${listing}")
