# The GoogleTest suites: the conformance kit on every pair, the standard
# pair, the front door, faults. They need a C++ standard library for the
# target, which the MSVC-ABI builds here do not have.
if(NOT ZEL_HAVE_GTEST)
    message(FATAL_ERROR "the tests need GoogleTest (Debian: googletest); or configure with -DZEL_CXX_TESTS=OFF")
endif()
include(GoogleTest)
if(WIN32)
    set(zel_native_source support/native_win32.cpp)
else()
    set(zel_native_source support/native_posix.cpp)
endif()

# The kit's header only: its sources are in zelTestPairs (below).
add_library(zelTestSupport STATIC support/folders.cpp ${zel_native_source})
target_include_directories(zelTestSupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/contract/include)
target_link_libraries(zelTestSupport PUBLIC zelIOStub GTest::gtest PRIVATE zelWarnings)

# The kit and the pairs ship as sources that each consumer compiles (their
# interface targets). Every test binary here would compile them again, so
# the tests build each set once into a static library of their own, with
# what the interface targets ask of a consumer (the install, subproject and
# examples' tests consume the targets themselves): zel_compiled_once(name
# target...). A target's link to one compiled already, here or before,
# goes to its library.
function(zel_compiled_once name)
    foreach(target IN LISTS ARGN)
        set_property(GLOBAL PROPERTY zel_compiled_${target} ${name})
    endforeach()
    add_library(${name} STATIC)
    target_link_libraries(${name} PRIVATE zelWarnings)
    foreach(target IN LISTS ARGN)
        get_target_property(sources ${target} INTERFACE_SOURCES)
        target_sources(${name} PRIVATE ${sources})
        foreach(kind INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_FEATURES COMPILE_OPTIONS)
            get_target_property(values ${target} INTERFACE_${kind})
            if(values)
                set_property(TARGET ${name} APPEND PROPERTY ${kind} "${values}")
                set_property(TARGET ${name} APPEND PROPERTY INTERFACE_${kind} "${values}")
            endif()
        endforeach()
        get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links)
            if(TARGET ${link})
                get_target_property(aliased ${link} ALIASED_TARGET)
                if(aliased)
                    set(link ${aliased})
                endif()
            endif()
            get_property(compiled GLOBAL PROPERTY zel_compiled_${link})
            if(NOT compiled)
                target_link_libraries(${name} PUBLIC ${link})
            elseif(NOT compiled STREQUAL name)
                target_link_libraries(${name} PUBLIC ${compiled})
            endif()
        endforeach()
    endforeach()
endfunction()
zel_compiled_once(zelTestPairs zelIOStubContract zelIOStubPair_memfs zelIOStubPair_faults zelIOStubPair_trace
    zelIOStubPair_readonly zelIOStubPair_confine zelIOStubPair_loader)

# A test executable linked like a host: on Windows it needs only the
# library's DLL beside it.
function(zel_test_executable name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE GTest::gtest_main zelWarnings)
    if(MINGW)
        target_link_options(${name} PRIVATE -static)
    endif()
endfunction()

# Every test binary, on every target, goes through here; ENVIRONMENT sets
# NAME=VALUE pairs for each of its tests, PREFIX goes before their names.
function(zel_add_test_binary name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX" "ENVIRONMENT")
    zel_test_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE zelTestSupport zelTestPairs)
    # A case that hangs fails in minutes, not at the presets' whole-run bound:
    # the slowest takes under 20 s, under valgrind too.
    set(properties ${ZEL_TEST_PROPERTIES} TIMEOUT ${ZEL_TEST_SECONDS})
    # Under a sanitizer or valgrind every allocation costs the tool's own
    # bytes too: tests of a memory bound are told, and leave it unmeasured.
    if(ZEL_SANITIZE OR CMAKE_CROSSCOMPILING_EMULATOR MATCHES "valgrind")
        list(APPEND arg_ENVIRONMENT "ZEL_INSTRUMENTED_ALLOCATOR=1")
    endif()
    if(arg_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    if(ZEL_DISCOVER_TESTS)
        gtest_discover_tests(${name}
            TEST_PREFIX "${arg_PREFIX}"
            DISCOVERY_TIMEOUT 120
            PROPERTIES ${properties})
    else()
        zel_add_skipped_test(${arg_PREFIX}${name} "built, not run: ZEL_DISCOVER_TESTS is OFF")
    endif()
endfunction()

set(zel_test_sources test_cfile.cpp test_confine.cpp test_cpp_helper.cpp test_front.cpp test_loader.cpp test_pairs.cpp
    test_threads.cpp ${PROJECT_SOURCE_DIR}/examples/copy.c)

if(NOT WIN32)
    list(APPEND zel_test_sources contract_instances.cpp test_file_size_limit_posix.cpp test_full_disk.cpp)
endif()
zel_add_test_binary(zel_tests ${zel_test_sources})
target_include_directories(zel_tests PRIVATE ${PROJECT_SOURCE_DIR}/examples)

# The zip pair, where zlib was found; and archives made at test time by
# Info-ZIP's zip, 7-Zip, Python's zipfile and the zstd and xz tools
# (tests/zipfs/make_fixtures.py).
if(ZEL_HAVE_ZIPFS)
    # Built on ISA-L, every zip test runs again on zlib, named zlib.* (the
    # valgrind and tsan presets leave that to linux and asan).
    option(ZEL_ZIPFS_BOTH_WAYS "Built on ISA-L, run every zip test on zlib too" ON)
    set(zel_zipfs_ways zipfs)
    if(TARGET zelIOStubPair_zipfs_zlib AND ZEL_ZIPFS_BOTH_WAYS)
        list(APPEND zel_zipfs_ways zipfs_zlib)
    endif()
    foreach(way IN LISTS zel_zipfs_ways)
        zel_compiled_once(zelTestPairs_${way} zelIOStubPair_${way})
    endforeach()
    zel_compiled_once(zelTestPairs_searchfs zelIOStubPair_searchfs)
    foreach(way IN LISTS zel_zipfs_ways)
        set(prefix "")
        if(way STREQUAL "zipfs_zlib")
            set(prefix "zlib.")
        endif()
        zel_add_test_binary(zel_${way}_tests test_zipfs.cpp test_zipfs_methods.cpp PREFIX "${prefix}")
        target_link_libraries(zel_${way}_tests PRIVATE zelTestPairs_${way})
    endforeach()
    # The search path, over the zip and in-memory pairs.
    zel_add_test_binary(zel_searchfs_tests test_searchfs.cpp test_searchfs_index.cpp test_searchfs_fold.cpp
        test_searchfs_writes.cpp)
    target_link_libraries(zel_searchfs_tests PRIVATE zelTestPairs_searchfs)
    find_program(ZEL_PYTHON3 python3)
    find_program(ZEL_INFOZIP zip)
    find_program(ZEL_7ZIP 7z)
    find_program(ZEL_ZSTD_TOOL zstd)
    find_program(ZEL_XZ_TOOL xz)
    if(ZEL_PYTHON3 AND ZEL_INFOZIP AND ZEL_7ZIP AND ZEL_ZSTD_TOOL AND ZEL_XZ_TOOL)
        set(zel_zip_fixtures ${CMAKE_CURRENT_BINARY_DIR}/zip-fixtures)
        add_test(NAME zipfs.fixtures COMMAND ${ZEL_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/zipfs/make_fixtures.py
            ${zel_zip_fixtures})
        set_tests_properties(zipfs.fixtures PROPERTIES FIXTURES_SETUP zipfixtures)
        set(zel_required zipfixtures)
        if(WIN32 AND CMAKE_CROSSCOMPILING)
            list(APPEND zel_required wine)
        endif()
        foreach(way IN LISTS zel_zipfs_ways)
            string(REPLACE "zipfs_" "" suffix "${way}")
            set(test zipfs.tools_archives)
            if(NOT way STREQUAL "zipfs")
                set(test zipfs.tools_archives.${suffix})
            endif()
            zel_test_executable(zel_${way}_tools test_zipfs_tools.cpp)
            target_link_libraries(zel_${way}_tools PRIVATE zelTestSupport zelTestPairs_${way})
            add_test(NAME ${test} COMMAND zel_${way}_tools)
            set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${zel_required}"
                ENVIRONMENT ZEL_ZIP_FIXTURES=${zel_zip_fixtures})
        endforeach()
    else()
        zel_add_skipped_test(zipfs.tools_archives.without_python3_zip_p7zip-full_zstd_xz-utils "needs python3, zip, 7z, zstd and xz (Debian: python3 zip p7zip-full zstd xz-utils)")
    endif()
else()
    zel_add_skipped_test(zipfs.tests.without_zlib1g-dev "the zip pair needs zlib (Debian: zlib1g-dev)")
endif()

# The kit catches flawed pairs: each flawed suite must fail, naming the rule
# its flaw breaks first and printing little, and the same wrappers without a
# flaw must pass (tests/check_broken_pair.cmake).
zel_test_executable(zel_broken_pairs contract_broken_pairs.cpp)
target_link_libraries(zel_broken_pairs PRIVATE zelTestPairs)
string(REPLACE ";" "|" zel_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
# Each case: the instance, '|', the rule its first failure must name (a
# regular expression; none: it must pass).
foreach(case
        "Unbroken|"
        "ReadOnlyUnbroken|"
        "ArchiveUnbroken|"
        "StickyEof|eof is 0 until a read runs into the end; got 1 after a successful seek"
        "TellAfterWriteOffByOne|tell\\(\\) after write\\(1\\) at 9 must be 10"
        "ReadsPastTheEnd|read\\(10\\) with 6 bytes left must return the 6 that remained"
        "WriteUnderReports|write must report every byte written"
        "SeekReturnsPosition|seek returns 0 on success; .* returned [1-9][0-9]*: is it returning the new position\\?"
        "EofAtTheEnd|eof is 0 until a read runs into the end; got 1 after a read that ended exactly at the end"
        "OneWrongByte|70000 bytes written and deleted must read back as written"
        "ReadOnlyYetWrites|a read-only pair creates nothing"
        "ReadOnlyEofAtOpen|eof is 0 until a read runs into the end; got 1 right after the open"
        "ArchiveUnsignedLeft|read\\(4\\) past the end must return 0"
        "ArchiveOnlySetNegative|seek returns nonzero on failure; seek\\(-4, SEEK_CUR\\) from 3"
        "ArchiveTellWraps|tell\\(\\) past 2\\^31 - 1 must be -1"
        "ArchiveCode0Writes|a reading code changes nothing: the file after writes through code 0"
        "ArchiveRefusedYetCreates|a refused open creates nothing: code 1 on a missing file returned null yet left a file"
        "ArchiveOpensForWriting|a read-only pair writes nothing: write\\(1\\) with code 1 must return 0"
        "ArchiveEmptiesThenRefuses|a read-only pair changes nothing: the file after an open with code 1")
    # Split at the first '|' only: a rule may hold ';', which a list would
    # cut, and which the check compares as ',' (it reads the output so too).
    string(FIND "${case}" "|" bar)
    string(SUBSTRING "${case}" 0 ${bar} flaw)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${case}" ${bar} -1 rule)
    string(REPLACE ";" "," rule "${rule}")
    if(rule)
        set(name contract.catches.${flaw})
    else()
        set(name contract.passes.${flaw})
    endif()
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:zel_broken_pairs> -DFLAW=${flaw} "-DRULE=${rule}"
            -DEMULATOR=${zel_emulator} -P ${CMAKE_CURRENT_SOURCE_DIR}/check_broken_pair.cmake)
    if(ZEL_TEST_PROPERTIES)
        set_tests_properties(${name} PROPERTIES ${ZEL_TEST_PROPERTIES})
    endif()
endforeach()

# Failure injection replaces this binary's allocator, which works with glibc
# and cannot coexist with a sanitizer's allocator.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ZEL_SANITIZE)
    zel_add_test_binary(zel_alloc_tests test_alloc_failure.cpp)
    if(ZEL_HAVE_ZIPFS)
        # The zip pair's decoders, each allocation of a first read failed.
        target_link_libraries(zel_alloc_tests PRIVATE zelTestPairs_zipfs)
        target_compile_definitions(zel_alloc_tests PRIVATE ZEL_TEST_ZIPFS=1)
    endif()
elseif(WIN32)
    # Windows counts and fails the DLL's own allocations through its imports.
    zel_add_test_binary(zel_alloc_tests test_alloc_failure_win32.cpp)
    # What needs nothing of the DLL but its record and its imports: the kit
    # on the standard pair, the names the open path hands the C runtime, and
    # the full disk (whose write-back failure each C runtime must keep).
    # The MSVC-ABI builds run this binary too, built here, against their DLL.
    zel_add_test_binary(zel_record_tests contract_instances.cpp test_open_path_win32.cpp test_full_disk.cpp
        ENVIRONMENT ZEL_EXPECT_RUNTIME=msvcrt.dll)
endif()

