# A call of zipfsMount in the 1.x argument order (mount point second): C
# compiles it with a warning only, and -Werror=incompatible-pointer-types,
# which the header and the changelog tell hosts to build with, refuses it;
# so does C++, flag or not.
cmake_minimum_required(VERSION 3.25)
set(flags ${FLAGS})
set(compile "${CC}" ${flags} -std=c99 -fsyntax-only -I${SOURCE}/include -I${SOURCE}/pairs/include
    ${SOURCE}/tests/header/zipfs_old_order.c)
execute_process(COMMAND ${compile} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err MATCHES "incompatible-pointer-types")
    message(FATAL_ERROR "the old order should compile with a warning (${rc}):\n${out}${err}")
endif()
execute_process(COMMAND ${compile} -Werror=incompatible-pointer-types RESULT_VARIABLE rc OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "incompatible-pointer-types")
    message(FATAL_ERROR "-Werror=incompatible-pointer-types let the old order through (${rc}):\n${out}${err}")
endif()
execute_process(COMMAND "${CC}" ${flags} -x c++ -fsyntax-only -I${SOURCE}/include -I${SOURCE}/pairs/include
        ${SOURCE}/tests/header/zipfs_old_order.c
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
    message(FATAL_ERROR "C++ let the old order through:\n${out}${err}")
endif()
