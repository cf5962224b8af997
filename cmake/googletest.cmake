# GoogleTest for the tests and the conformance kit. Built from source with
# this build's compiler and flags, so cross, 32-bit and sanitizer builds each
# get their own copy (Debian's googletest package puts the sources in
# /usr/src/googletest); else an installed GoogleTest. Sets ZEL_HAVE_GTEST.
set(ZEL_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(ZEL_HAVE_GTEST FALSE)
if(EXISTS "${ZEL_GTEST_SOURCE_DIR}/CMakeLists.txt")
    # Its options set for its folder only (CMP0077: option() takes a normal
    # variable), so a parent's own GoogleTest settings stay as they are.
    set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
    set(BUILD_GMOCK OFF)
    set(INSTALL_GTEST OFF)
    add_subdirectory("${ZEL_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
    set(ZEL_HAVE_GTEST TRUE)
else()
    find_package(GTest)
    set(ZEL_HAVE_GTEST ${GTest_FOUND})
endif()
