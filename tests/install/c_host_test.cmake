# Builds the example C host (examples/c-host) against an installed SDK alone,
# the prefix's include/ and nothing else of this tree, and decodes every
# conformance stream and a few lame-made streams with it at each input buffer
# size. Passes when every size gives the bytes the platform record
# (tests/platform/plugin_checksums.txt) holds for the plug-in on the
# conformance streams, 16-bit at every size and float once, and the engine's
# own decode after the 100 ms fade-in on the lame-made ones.
# Run by ctest as a script, and by the win32 leg with the MinGW compiler and
# wine as EMULATOR.
#
#   cmake -DPREFIX=<install prefix> -DC_COMPILER=<cc> [-DC_FLAGS=...] [-DLIBS=-ldl]
#         [-DEMULATOR=<wine-run.sh>] [-DEXE_SUFFIX=.exe] -DPLUGIN=<plug-in library>
#         -DZELK_DECODE=<zelk-decode> -DRECORD=<plugin_checksums.txt> -DSOURCE_DIR=<tree> -DVECTORS=<dir>
#         -DWORK_DIR=<dir> -DSIZES="4096;417;7;3;1" [-DSTREAMS=<regex>]
#         [-DBUILD_DIR=<build tree to install first>] -P c_host_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var PREFIX C_COMPILER PLUGIN ZELK_DECODE RECORD SOURCE_DIR VECTORS WORK_DIR SIZES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "c_host_test.cmake: ${var} not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
if(DEFINED BUILD_DIR)
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
endif()
set(host ${WORK_DIR}/c-host${EXE_SUFFIX})
separate_arguments(flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(libs UNIX_COMMAND "${LIBS}")
# Strict C11: the example and the headers it includes must be clean there.
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror -pedantic ${flags} -I${PREFIX}/include
    ${SOURCE_DIR}/examples/c-host/c_host.c ${libs} -o ${host})

set(streams "")
file(GLOB iso ${VECTORS}/iso/*.bit)
list(APPEND streams ${iso})
# Fresh streams with a LAME tag: MPEG-1 joint stereo, LSF mono with CRC.
find_program(SOX sox)
find_program(LAME lame)
set(lame_streams "")
if(SOX AND LAME)
  run(${SOX} -n -r 44100 -c 2 -b 16 ${WORK_DIR}/tone.wav synth 4 sine 440 sine 660 gain -6)
  run(${LAME} --quiet -b 128 ${WORK_DIR}/tone.wav ${WORK_DIR}/lame-128k.mp3)
  run(${LAME} --quiet -p -m m --resample 22.05 -b 40 ${WORK_DIR}/tone.wav ${WORK_DIR}/lame-lsf-crc.mp3)
  set(lame_streams ${WORK_DIR}/lame-128k.mp3 ${WORK_DIR}/lame-lsf-crc.mp3)
  list(APPEND streams ${lame_streams})
else()
  message("c-host: no sox or lame: only the conformance streams")
endif()
if(DEFINED STREAMS)
  list(FILTER streams INCLUDE REGEX "${STREAMS}")
endif()
if(NOT streams)
  message("SKIPPED: no streams under ${VECTORS}/iso and no lame")
  return()
endif()

# What the plug-in gives for each conformance stream, as the platform record
# holds it: "sha256  bytes  iso/NAME.bit [--float]".
file(STRINGS ${RECORD} record_lines REGEX "^[0-9a-f]+ +[0-9]+ +iso/")
foreach(line IN LISTS record_lines)
  if(line MATCHES "^([0-9a-f]+) +([0-9]+) +iso/([^ ]+)\\.bit *(.*)$")
    set(key "${CMAKE_MATCH_3}${CMAKE_MATCH_4}")
    set(sha_${key} ${CMAKE_MATCH_1})
    set(bytes_${key} ${CMAKE_MATCH_2})
  endif()
endforeach()

# Sets problem (in the caller) when output is not what key's record says, or,
# for a lame-made stream, not the engine's decode from byte skip on.
macro(judge output key label)
  set(problem "")
  if(NOT rc EQUAL 0 OR NOT EXISTS ${output})
    set(problem "${label}: c-host failed (${rc}): ${said}")
  elseif(stream IN_LIST lame_streams)
    file(SIZE ${output} bytes)
    file(READ ${output} tail OFFSET ${skip} HEX)
    if(NOT bytes EQUAL expected_bytes OR NOT tail STREQUAL expected_tail)
      set(problem "${label}: ${bytes} bytes, not the engine's ${expected_bytes}, or other bytes")
    endif()
  elseif(NOT DEFINED sha_${key})
    set(problem "${label}: no record for ${key} in ${RECORD}")
  else()
    file(SIZE ${output} bytes)
    file(SHA256 ${output} sha)
    if(NOT bytes EQUAL bytes_${key} OR NOT sha STREQUAL sha_${key})
      set(problem "${label}: ${bytes} bytes, sha256 ${sha}; the record has ${bytes_${key}} bytes, ${sha_${key}}")
    endif()
  endif()
endmacro()

set(failures "")
set(checked 0)
foreach(stream IN LISTS streams)
  get_filename_component(name ${stream} NAME_WE)
  set(skip 0)
  if(stream IN_LIST lame_streams)
    # The engine decodes the info frame as a silent frame, as the plug-in
    # does; the plug-in then fades in over 100 ms (2 bytes a sample value).
    set(expected ${WORK_DIR}/${name}.expected)
    run(${EMULATOR} ${ZELK_DECODE} --path engine --format raw -o ${expected} ${stream})
    if(name MATCHES "lsf")
      set(skip 4410)
    else()
      set(skip 17640)
    endif()
    file(SIZE ${expected} expected_bytes)
    file(READ ${expected} expected_tail OFFSET ${skip} HEX)
  endif()
  foreach(size IN LISTS SIZES)
    set(output ${WORK_DIR}/${name}-${size}.raw)
    execute_process(COMMAND ${EMULATOR} ${host} -r -b ${size} -p ${PLUGIN} ${stream} ${output}
                    RESULT_VARIABLE rc ERROR_VARIABLE said)
    string(STRIP "${said}" said)
    math(EXPR checked "${checked} + 1")
    judge(${output} ${name} "${name} -b ${size}")
    if(problem)
      list(APPEND failures "${problem}")
    endif()
    file(REMOVE ${output})
  endforeach()
  # Float output, once per conformance stream.
  if(NOT stream IN_LIST lame_streams)
    list(GET SIZES 0 size)
    set(output ${WORK_DIR}/${name}-float.raw)
    execute_process(COMMAND ${EMULATOR} ${host} -f -r -b ${size} -p ${PLUGIN} ${stream} ${output}
                    RESULT_VARIABLE rc ERROR_VARIABLE said)
    string(STRIP "${said}" said)
    math(EXPR checked "${checked} + 1")
    judge(${output} "${name}--float" "${name} -f -b ${size}")
    if(problem)
      list(APPEND failures "${problem}")
    endif()
    file(REMOVE ${output})
  endif()
endforeach()

list(LENGTH streams stream_count)
if(failures)
  list(LENGTH failures failed)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "c-host: ${failed} of ${checked} decodes differ:\n  ${text}")
endif()
message(STATUS "c-host: ${stream_count} streams at buffer sizes ${SIZES}: all ${checked} decodes as recorded")
file(REMOVE_RECURSE ${WORK_DIR})
