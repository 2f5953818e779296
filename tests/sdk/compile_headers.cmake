# Compiles headers_c11.c and headers_cxx11.cpp (strict, warnings as errors)
# with every compiler and target found; fails on the first that does not
# compile them, skips when none is found.
#   cmake -DINCLUDE=<include/> -DSOURCES=<tests/sdk> -DWORK=<dir> -P compile_headers.cmake
cmake_minimum_required(VERSION 3.25)
set(strict -Wall -Wextra -Werror -pedantic -fsyntax-only -I${INCLUDE})
# compiler | language flag | target flags, separated by spaces
set(cases
  "gcc|-std=c11| "
  "g++|-std=c++11| "
  "gcc|-std=c11|-m32"
  "clang|-std=c11| "
  "clang++|-std=c++11| "
  "clang|-std=c11|--target=i686-linux-gnu -ffreestanding"
  "clang|-std=c11|--target=aarch64-linux-gnu -ffreestanding"
  "clang|-std=c11|--target=x86_64-pc-windows-msvc -ffreestanding"
  "clang|-std=c11|--target=i686-pc-windows-msvc -ffreestanding"
  "clang|-std=c11|--target=i686-pc-windows-msvc -ffreestanding -DKRT_SLOTS_VIA_FASTCALL"
  "clang++|-std=c++11|--target=i686-pc-windows-msvc -ffreestanding -fno-exceptions -fno-rtti"
  "clang++|-std=c++11|--target=i686-pc-windows-msvc -ffreestanding -fno-exceptions -fno-rtti -DKRT_SLOTS_VIA_FASTCALL"
  "i686-w64-mingw32-gcc|-std=c11| "
  "i686-w64-mingw32-gcc|-std=c11|-DKRT_SLOTS_VIA_THISCALL"
  "i686-w64-mingw32-g++|-std=c++11| "
  "i686-w64-mingw32-g++|-std=c++11|-DKRT_SLOTS_VIA_THISCALL")
set(compiled 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 compiler)
  list(GET fields 1 language)
  list(GET fields 2 target_text)
  separate_arguments(target UNIX_COMMAND "${target_text}")
  find_program(path_${compiler} ${compiler})
  if(NOT path_${compiler})
    continue()
  endif()
  if(compiler MATCHES "\\+\\+$")
    set(source ${SOURCES}/headers_cxx11.cpp)
  else()
    set(source ${SOURCES}/headers_c11.c)
  endif()
  # -m32 needs the 32-bit C library headers; a missing multilib is no fault of ours.
  if(target STREQUAL "-m32" AND NOT EXISTS /usr/include/i386-linux-gnu AND NOT EXISTS /usr/include/x86_64-linux-gnu/gnu/stubs-32.h)
    continue()
  endif()
  execute_process(COMMAND ${path_${compiler}} ${language} ${target} ${strict} ${source}
                  RESULT_VARIABLE rc ERROR_VARIABLE said OUTPUT_VARIABLE said_out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${compiler} ${language} ${target}: the SDK headers do not compile\n${said}${said_out}")
  endif()
  message(STATUS "${compiler} ${language} ${target}: compiles")
  math(EXPR compiled "${compiled} + 1")
endforeach()
if(compiled EQUAL 0)
  message("SKIPPED: no compiler found")
endif()
