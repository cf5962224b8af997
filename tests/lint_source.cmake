# clang-tidy over one source, once for each set of definitions it is built
# with. The build's compile database names a pair's source once for every
# target that compiles it (the library and each test program), and
# clang-tidy reads every entry: eight times over the same code for the zip
# pair's. Each distinct set (the zip pair's methods on or off, say) goes
# into a database of its own in WORK.
#   cmake -DTIDY=clang-tidy -DDATABASE=build/compile_commands.json
#         -DSOURCE=file.cpp -DWORK=dir -P lint_source.cmake
cmake_minimum_required(VERSION 3.20)
file(READ "${DATABASE}" database)
string(JSON count LENGTH "${database}")
math(EXPR last "${count} - 1")
set(seen "")
set(runs 0)
foreach(i RANGE ${last})
    string(JSON file GET "${database}" ${i} file)
    if(NOT file STREQUAL SOURCE)
        continue()
    endif()
    string(JSON command GET "${database}" ${i} command)
    # The test programs' own definitions (GTEST_*, ZEL_TEST_*) change
    # nothing the source reads.
    string(REGEX MATCHALL "(^| )-D[^ ]+" definitions "${command}")
    list(FILTER definitions EXCLUDE REGEX "-D(GTEST|ZEL_TEST)_")
    list(SORT definitions)
    string(MD5 key "${definitions}")
    if(key IN_LIST seen)
        continue()
    endif()
    list(APPEND seen ${key})
    string(JSON entry GET "${database}" ${i})
    file(WRITE "${WORK}/${runs}/compile_commands.json" "[${entry}]\n")
    execute_process(COMMAND ${TIDY} --quiet -p "${WORK}/${runs}" "${SOURCE}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "clang-tidy found something in ${SOURCE} (definitions: ${definitions})")
    endif()
    math(EXPR runs "${runs} + 1")
endforeach()
if(runs EQUAL 0)
    message(FATAL_ERROR "${SOURCE} is not in ${DATABASE}")
endif()
message(STATUS "${SOURCE}: ${runs} set(s) of definitions")
