# 64-bit ARM Linux build on an x86-64 Debian host: clang targets
# aarch64-linux-gnu, lld links, and Debian's cross runtime packages
# (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross, libgcc-12-dev-arm64-cross)
# under /usr/aarch64-linux-gnu are the sysroot. The x86 kernels are not built
# there, so the engine runs its portable kernels only.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-linux-aarch64.cmake
#
# Test programs run under qemu-aarch64 (CMAKE_CROSSCOMPILING_EMULATOR), so
# ctest and gtest_discover_tests work unchanged; cmake/qemu-aarch64-run.sh
# points qemu at the sysroot's loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZELK_CROSS_TRIPLE aarch64-linux-gnu)
set(ZELK_CROSS_SYSROOT /usr/${ZELK_CROSS_TRIPLE})
find_program(CMAKE_C_COMPILER NAMES clang clang-14 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${ZELK_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZELK_CROSS_TRIPLE})

# The sysroot for compiling keeps /usr/include (the x86-64 headers of gtest,
# Boost, libsndfile...) out of the search; --gcc-toolchain still finds GCC's
# cross libstdc++ under /usr/lib/gcc-cross. Not for linking: libc.so there
# names its libraries by absolute paths that already include the sysroot.
set(CMAKE_SYSROOT_COMPILE ${ZELK_CROSS_SYSROOT})
set(CMAKE_C_FLAGS_INIT "--gcc-toolchain=/usr")
set(CMAKE_CXX_FLAGS_INIT "--gcc-toolchain=/usr")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld --gcc-toolchain=/usr")
endforeach()

# Libraries, headers and packages from the sysroot only; pkg-config likewise
# (it has no .pc files there, so the optional parts that need it stay out).
set(CMAKE_FIND_ROOT_PATH ${ZELK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${ZELK_CROSS_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No arm64 Boost.Thread library here; the framework needs only its headers.
include(${CMAKE_CURRENT_LIST_DIR}/boost-headers.cmake)
set(ZELK_BOOST_HEADERS_ONLY ON)

# The wrapper runs qemu-aarch64 from the PATH; a missing one fails here, not in every test.
find_program(ZELK_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64-run.sh)
