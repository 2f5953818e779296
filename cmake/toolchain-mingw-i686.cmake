# Cross build for 32-bit Windows with Debian's mingw-w64 (i686, posix thread
# model: the win32 model of GCC 12 has no std::mutex, std::once_flag or
# std::thread). Everything links statically (libgcc, libstdc++, winpthreads),
# so the plug-in DLL, KRT_Logging.dll and the test programs need no MinGW DLLs
# beside them and run under wine as they are.
#
#   cmake -S . -B build-win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#
# Test programs run through wine (CMAKE_CROSSCOMPILING_EMULATOR), so ctest
# and gtest_discover_tests work unchanged; cmake/wine-run.sh keeps wine quiet
# and gives each build tree its own wine prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZELK_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZELK_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZELK_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZELK_MINGW_TRIPLE}-windres)

# Search only the MinGW sysroot for headers and libraries: /usr/include holds
# glibc's headers, which must never reach a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${ZELK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config knows nothing of the find root: left alone it reports the x86-64
# Linux libraries (libsndfile and the like) and their /usr/include paths.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${ZELK_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# SSE2 arithmetic instead of x87: doubles are rounded to 64 bits after every
# operation, as on x86-64, so the decoder's results do not depend on register
# spills. Every CPU that runs a supported Windows has SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Boost is header-only for this target (boost::recursive_mutex has a Win32
# implementation in the headers).
include(${CMAKE_CURRENT_LIST_DIR}/boost-headers.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
