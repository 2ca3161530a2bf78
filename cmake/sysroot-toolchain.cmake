# The shipped add-on's toolchain: our clang and lld against a Debian 11 root made by
# scripts/sysroot.sh, for the architecture of ZORVANE_TARGET (a target triple such as
# x86_64-linux-gnu or aarch64-linux-gnu). Linking against glibc 2.31 keeps every symbol version
# the add-on references at 2.31 or older; GCC 10's libstdc++ and libgcc go in statically (their
# symbols kept local by the add-on's --exclude-libs), so no system libstdc++ is needed. Boost
# is header-only and comes from ZORVANE_BOOST_INCLUDE (a folder holding only boost/), since the
# root's Boost is older than the one the code needs.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/sysroot-toolchain.cmake -DZORVANE_SYSROOT=DIR
#         -DZORVANE_TARGET=TRIPLE -DZORVANE_BOOST_INCLUDE=DIR ...
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZORVANE_SYSROOT ZORVANE_TARGET ZORVANE_BOOST_INCLUDE)
foreach(var ZORVANE_SYSROOT ZORVANE_TARGET ZORVANE_BOOST_INCLUDE)
  if(NOT ${var})
    message(FATAL_ERROR "sysroot-toolchain.cmake needs -D${var}=...")
  endif()
endforeach()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR ${ZORVANE_TARGET})
set(CMAKE_SYSROOT ${ZORVANE_SYSROOT})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZORVANE_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZORVANE_TARGET})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -static-libstdc++ -static-libgcc")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -static-libstdc++ -static-libgcc")

# Libraries and headers from the root only; programs (node, objcopy) from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# GNU objcopy knows the build machine's architecture only.
find_program(OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)

set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${ZORVANE_BOOST_INCLUDE} CACHE PATH "Boost headers" FORCE)
