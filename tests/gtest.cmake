# The GoogleTest suites: the conformance kit on every pair, the standard
# pair, the front door, faults. They need a C++ standard library for the
# target, which the MSVC-ABI builds here do not have.
if(NOT ZEL_HAVE_GTEST)
    message(FATAL_ERROR "the tests need GoogleTest (Debian: googletest); or configure with -DZEL_CXX_TESTS=OFF")
endif()
if(NOT TARGET zelIOStubContract)
    message(FATAL_ERROR "the tests run the conformance kit: configure with -DZEL_CONTRACT_KIT=ON")
endif()
include(GoogleTest)
if(WIN32)
    set(zel_native_source support/native_win32.cpp)
else()
    set(zel_native_source support/native_posix.cpp)
endif()

add_library(zelTestSupport STATIC support/folders.cpp ${zel_native_source})
target_include_directories(zelTestSupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zelTestSupport PUBLIC zelIOStub::contract GTest::gtest PRIVATE zelWarnings)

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
# NAME=VALUE pairs for each of its tests.
function(zel_add_test_binary name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT")
    zel_test_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE zelTestSupport zelMemFS)
    set(properties ${ZEL_TEST_PROPERTIES})
    if(arg_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 120
        PROPERTIES ${properties})
endfunction()

set(zel_test_sources test_cfile.cpp test_cpp_helper.cpp test_front.cpp test_full_disk.cpp
    test_threads.cpp)
if(NOT WIN32)
    list(APPEND zel_test_sources contract_instances.cpp)
endif()
zel_add_test_binary(zel_tests ${zel_test_sources})

# The kit catches flawed pairs: each flawed suite must fail, naming the rule
# its flaw breaks, and the same wrapper without a flaw must pass.
zel_test_executable(zel_broken_pairs contract_broken_pairs.cpp)
target_link_libraries(zel_broken_pairs PRIVATE zelIOStub::contract)
add_test(NAME contract.passes.Unbroken COMMAND zel_broken_pairs --gtest_filter=Unbroken/*)
foreach(case
        "StickyEof|a successful seek clears end-of-file"
        "TellAfterWriteOffByOne|tell\\(\\) after write\\(1\\) at 9 must be 10"
        "ReadsPastTheEnd|read\\(10\\) with 6 bytes left must return the 6 that remained"
        "WriteUnderReports|must report every byte written")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 flaw)
    list(GET case 1 rule)
    add_test(NAME contract.catches.${flaw} COMMAND zel_broken_pairs --gtest_filter=${flaw}/*)
    # Passes only on a failed assertion whose message names the rule (the
    # messages print only on failure): a crash or a clean run fails.
    set_tests_properties(contract.catches.${flaw} PROPERTIES PASS_REGULAR_EXPRESSION "${rule}")
endforeach()
if(ZEL_TEST_PROPERTIES)
    set_tests_properties(contract.passes.Unbroken contract.catches.StickyEof contract.catches.TellAfterWriteOffByOne
        contract.catches.ReadsPastTheEnd contract.catches.WriteUnderReports PROPERTIES ${ZEL_TEST_PROPERTIES})
endif()

# Failure injection replaces this binary's allocator, which works with glibc
# and cannot coexist with a sanitizer's allocator.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ZEL_SANITIZE)
    zel_add_test_binary(zel_alloc_tests test_alloc_failure.cpp)
elseif(WIN32)
    # Windows counts and fails the DLL's own allocations through its imports.
    zel_add_test_binary(zel_alloc_tests test_alloc_failure_win32.cpp)
    # What needs nothing of the DLL but its record and its imports: the kit
    # on the standard pair, and the names the open path hands the C runtime.
    # The MSVC-ABI builds run this binary too, built here, against their DLL.
    zel_add_test_binary(zel_record_tests contract_instances.cpp test_open_path_win32.cpp
        ENVIRONMENT ZEL_EXPECT_RUNTIME=msvcrt.dll)
endif()

