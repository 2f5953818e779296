# Runs zelk-decode (or a tool that takes -o and its record options the same
# way, such as the MSVC-ABI host of tests/msvc-abi) on every conformance
# stream of a checksum record and compares the SHA-256 of its raw output with
# the record: the same output bit for bit on every platform. Run by ctest as
# a script (cmake -P), so it needs nothing but CMake and works unchanged for
# a Windows tool run through wine.
#
#   cmake -DTOOL=<zelk-decode> [-DEMULATOR=<wine-run.sh>] -DRECORD=<file>
#         -DVECTORS=<dir> -DWORK=<dir> -DARGS="--path engine --format raw"
#         [-DWRITE=1] -P checksums.cmake
#
# A record line is "sha256  bytes  stream [option...]": the stream relative to
# VECTORS, then options given to zelk-decode after ARGS. Only iso/ streams are
# run; other lines (the benchmark corpus) are left alone. WRITE=1 rewrites the
# digests and sizes of the record in place, keeping its names and options.
# Fails with one line per differing stream; prints a line with "SKIPPED" when
# the streams are absent.
cmake_minimum_required(VERSION 3.25)

foreach(var TOOL RECORD VECTORS WORK ARGS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "checksums.cmake: ${var} not set")
  endif()
endforeach()
if(NOT EXISTS "${VECTORS}/iso")
  message("SKIPPED: no conformance streams under ${VECTORS}/iso")
  return()
endif()

separate_arguments(ARGS UNIX_COMMAND "${ARGS}")
file(STRINGS "${RECORD}" lines)
file(MAKE_DIRECTORY "${WORK}")
set(out "${WORK}/checksum-output.raw")
set(failures 0)
set(checked 0)
set(rewritten "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR NOT line MATCHES "^([0-9a-f]+) +([0-9]+) +(iso/[^ ]+)(.*)$")
    string(APPEND rewritten "${line}\n")
    continue()
  endif()
  set(want_sha ${CMAKE_MATCH_1})
  set(want_bytes ${CMAKE_MATCH_2})
  set(stream ${CMAKE_MATCH_3})
  string(STRIP "${CMAKE_MATCH_4}" options)
  separate_arguments(options UNIX_COMMAND "${options}")
  file(REMOVE "${out}")
  # Files, not pipes: the helper processes wine starts on its first run inherit
  # the tool's output and would hold a pipe open for seconds after it exits.
  execute_process(COMMAND ${EMULATOR} "${TOOL}" ${ARGS} ${options} -o "${out}" "${VECTORS}/${stream}"
                  RESULT_VARIABLE status OUTPUT_FILE "${WORK}/tool-output.txt" ERROR_FILE "${WORK}/tool-errors.txt")
  file(READ "${WORK}/tool-errors.txt" said)
  math(EXPR checked "${checked} + 1")
  if(NOT status EQUAL 0 OR NOT EXISTS "${out}")
    string(STRIP "${said}" said)
    get_filename_component(tool_name "${TOOL}" NAME)
    message("${stream} ${options}: ${tool_name} failed (${status}): ${said}")
    math(EXPR failures "${failures} + 1")
    string(APPEND rewritten "${line}\n")
    continue()
  endif()
  file(SHA256 "${out}" sha)
  file(SIZE "${out}" bytes)
  if(WRITE)
    string(REGEX REPLACE "^[0-9a-f]+ +[0-9]+" "${sha}  ${bytes}" line "${line}")
  elseif(NOT sha STREQUAL want_sha OR NOT bytes EQUAL want_bytes)
    message("${stream} ${options}: sha256 ${sha} (${bytes} bytes), record ${want_sha} (${want_bytes} bytes)")
    math(EXPR failures "${failures} + 1")
  endif()
  string(APPEND rewritten "${line}\n")
endforeach()
file(REMOVE "${out}")

if(checked EQUAL 0)
  message(FATAL_ERROR "${RECORD} lists no iso/ stream")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${checked} outputs differ from ${RECORD}")
endif()
if(WRITE)
  file(WRITE "${RECORD}" "${rewritten}")
  message("${RECORD}: ${checked} digests written")
else()
  message("${checked} outputs match ${RECORD}")
endif()
