# Every compiler-specific option, chosen once by compiler family: the
# MSVC-like front ends (cl and clang-cl) take one set, GCC and Clang the
# other. WIN32 is not the question; MSVC-like or not is.
if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC" OR MSVC)
    set(ZEL_MSVC_LIKE TRUE)
else()
    set(ZEL_MSVC_LIKE FALSE)
endif()

# Warnings for this project's own targets (not for third-party sources).
add_library(zelWarnings INTERFACE)
# No exceptions or RTTI in the library: none can cross the boundary if none
# can be thrown, and the library then needs nothing from the C++ runtime.
add_library(zelLibraryOptions INTERFACE)

if(ZEL_MSVC_LIKE)
    # /W4, not -Wall: under clang-cl -Wall means -Weverything.
    target_compile_options(zelWarnings INTERFACE /W4 /utf-8 $<$<BOOL:${ZEL_WARNINGS_AS_ERRORS}>:/WX>)
    target_compile_options(zelLibraryOptions INTERFACE /EHs-c- /GR-)
    # The Microsoft STL's own code must not use exceptions either. _wfopen and
    # fopen are the C runtime calls the library is built on, not an
    # oversight: Microsoft's headers would flag them (C4996) and /WX fail.
    target_compile_definitions(zelLibraryOptions INTERFACE _HAS_EXCEPTIONS=0 _CRT_SECURE_NO_WARNINGS)
else()
    target_compile_options(zelWarnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        $<$<BOOL:${ZEL_WARNINGS_AS_ERRORS}>:-Werror>)
    target_compile_options(zelLibraryOptions INTERFACE -fno-exceptions -fno-rtti)
    if(ZEL_SANITIZE)
        add_compile_options(-fsanitize=${ZEL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
        add_link_options(-fsanitize=${ZEL_SANITIZE})
    endif()
    if(ZEL_FUZZ)
        add_compile_options(-fsanitize=fuzzer-no-link)
    endif()
endif()
