# MSVC-ABI cross build with clang-cl and lld-link, shared by the
# *-pc-windows-msvc toolchain files, which set ZEL_TRIPLE (the mingw-w64
# triple), ZEL_MSVC_TARGET and ZEL_WINE_LOADER_DEFAULT first.
#
# There is no Windows SDK and no Microsoft C runtime here, so what they would
# give is stood in for, in this file only:
# - headers: mingw-w64's, read as the UCRT's (_UCRT), with libstdc++'s for
#   the header-only C++ the library uses (-fgnuc-version: they want GCC);
# - libraries: mingw-w64's import libraries for KERNEL32 and the UCRT, which
#   carry no /safeseh marks (so /safeseh:no on x86);
# - the CRT's DLL entry point and /GS cookie: the DLL enters at DllMain
#   directly and is built /GS-; it has no static constructors to run.
# Executables other than the freestanding test hosts are not built.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_C_COMPILER NAMES clang-cl-14 clang-cl REQUIRED)
set(CMAKE_CXX_COMPILER ${CMAKE_C_COMPILER})
find_program(CMAKE_LINKER NAMES lld-link-14 lld-link REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc-14 llvm-rc REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib-14 llvm-lib REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt-14 llvm-mt)
set(CMAKE_OBJDUMP /usr/bin/${ZEL_TRIPLE}-objdump)
set(CMAKE_C_COMPILER_TARGET ${ZEL_MSVC_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZEL_MSVC_TARGET})
# No C runtime startup code to link a test executable with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

file(GLOB zel_libstdcxx LIST_DIRECTORIES true /usr/lib/gcc/${ZEL_TRIPLE}/*-posix/include/c++)
list(GET zel_libstdcxx 0 zel_libstdcxx)
set(zel_flags "/imsvc ${zel_libstdcxx} /imsvc ${zel_libstdcxx}/${ZEL_TRIPLE} /imsvc /usr/${ZEL_TRIPLE}/include")
string(APPEND zel_flags " -fgnuc-version=12 /D_UCRT /GS-")
set(zel_link_flags "/nodefaultlib /manifest:no")
if(ZEL_MSVC_TARGET MATCHES "^i686")
    # mingw-w64's headers decide the architecture from _X86_ here.
    string(APPEND zel_flags " /D_X86_")
    string(APPEND zel_link_flags " /safeseh:no")
endif()
set(CMAKE_C_FLAGS_INIT "${zel_flags}")
set(CMAKE_CXX_FLAGS_INIT "${zel_flags}")
if(ZEL_MSVC_TARGET MATCHES "^x86_64")
    # What GCC predefines and libstdc++'s configuration expects of a compiler
    # with __int128.
    string(APPEND CMAKE_CXX_FLAGS_INIT " /D__GLIBCXX_TYPE_INT_N_0=__int128 /D__GLIBCXX_BITSIZE_INT_N_0=128")
endif()
set(CMAKE_RC_FLAGS_INIT "")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${zel_link_flags} /entry:DllMain")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${zel_link_flags}")
set(CMAKE_C_STANDARD_LIBRARIES "/usr/${ZEL_TRIPLE}/lib/libucrt.a /usr/${ZEL_TRIPLE}/lib/libkernel32.a")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")

include(${CMAKE_CURRENT_LIST_DIR}/windows-cross.cmake)
