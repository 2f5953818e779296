# 32-bit Linux build on an x86-64 Debian host (g++-multilib, with the i386
# libraries from Debian's multiarch: libgtest-dev:i386, libboost-thread-dev:i386).
# It checks the 32-bit data model (4-byte pointers and longs, 4-byte alignment
# of 64-bit members inside records) on a target that runs natively.
#
#   cmake -S . -B build-linux32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-i686.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)

# SSE2 instead of x87, as in the Windows build: results rounded like x86-64's.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# With the library architecture set, find_library and find_package look in
# /usr/lib/i386-linux-gnu, never in the x86-64 directories.
# pkg-config needs the same: only the i386 and architecture-free .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
