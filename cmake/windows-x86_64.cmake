# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix threads: std::thread,
# std::jthread and std::latch need them), the programs run under Wine.
#
#   prefix="$(scripts/windows-deps)"
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x86_64.cmake \
#     -DORTEG_WINDOWS_PREFIX="$prefix"
#
# ORTEG_WINDOWS_PREFIX is the folder scripts/windows-deps built the Windows libraries into
# (include/, lib/, lib/pkgconfig/, lib/cmake/); it may also come from the environment. Libraries,
# headers and packages are looked for only there and in the toolchain's own root, never among the
# build machine's, whose Linux libraries would link into nothing. Programs (pkg-config, Python)
# are the build machine's.
#
# The programs are linked statically, the C and C++ runtimes and winpthreads included, so a test
# program runs under Wine, and the launcher on Windows, without a DLL beside it. The sanitizers
# do not exist for this target; the Linux build runs them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(orteg_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${orteg_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${orteg_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${orteg_mingw}-windres)
set(CMAKE_AR ${orteg_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${orteg_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ORTEG_WINDOWS_PREFIX AND DEFINED ENV{ORTEG_WINDOWS_PREFIX})
  set(ORTEG_WINDOWS_PREFIX "$ENV{ORTEG_WINDOWS_PREFIX}")
endif()
if(NOT ORTEG_WINDOWS_PREFIX OR NOT EXISTS "${ORTEG_WINDOWS_PREFIX}/lib")
  message(FATAL_ERROR "ORTEG_WINDOWS_PREFIX must name the folder scripts/windows-deps printed "
                      "(now \"${ORTEG_WINDOWS_PREFIX}\")")
endif()
# The checks CMake compiles read this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORTEG_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${ORTEG_WINDOWS_PREFIX}" /usr/${orteg_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files alone; its paths are absolute already.
set(ENV{PKG_CONFIG_LIBDIR} "${ORTEG_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# GCC 12's libstdc++ for mingw defines std::type_info::operator== both inline (C++23 makes it
# constexpr) and in its static archive, so every static C++23 program that compares types
# (GoogleTest does) meets two copies of the same function; the linker is told to take the first.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# CTest and the suite listing start each test program through Wine's 64-bit loader.
find_program(ORTEG_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(ORTEG_WINE64 NAMES wine64)
if(ORTEG_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ORTEG_WINE64}")
endif()
