# Builds the example C host (examples/c-host) against an installed SDK alone,
# the prefix's include/ and nothing else of this tree, and decodes every
# conformance stream and a few lame-made streams with it at each input buffer
# size. Passes when every size gives the same bytes, and those equal
# zelk-decode's plug-in path on the conformance streams (whose output the
# platform checksums record) and the engine's own decode after the 100 ms
# fade-in on the lame-made ones (whose info frame zelk-decode leaves out);
# and when the float output equals zelk-decode's on the conformance streams.
# Run by ctest as a script, and by the win32 leg with the MinGW compiler and
# wine as EMULATOR.
#
#   cmake -DPREFIX=<install prefix> -DC_COMPILER=<cc> [-DC_FLAGS=...] [-DLIBS=-ldl]
#         [-DEMULATOR=<wine-run.sh>] [-DEXE_SUFFIX=.exe] -DPLUGIN=<plug-in library>
#         -DZELK_DECODE=<zelk-decode> -DSOURCE_DIR=<tree> -DVECTORS=<dir>
#         -DWORK_DIR=<dir> -DSIZES="4096;417;7;3;1" [-DLOSSY_SIZES="7;3;1"]
#         [-DSTREAMS=<regex>] [-DBUILD_DIR=<build tree to install first>] -P c_host_test.cmake
#
# LOSSY_SIZES are sizes the plug-in is known to lose frames at: their
# differences are listed but do not fail, and a NOTE says when one of them
# decodes identically everywhere, so the list can go.
cmake_minimum_required(VERSION 3.25)

foreach(var PREFIX C_COMPILER PLUGIN ZELK_DECODE SOURCE_DIR VECTORS WORK_DIR SIZES)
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

set(failures "")
set(known "")
set(checked 0)
set(lossy_failed "")
foreach(stream IN LISTS streams)
  get_filename_component(name ${stream} NAME_WE)
  set(expected ${WORK_DIR}/${name}.expected)
  set(skip 0)
  if(stream IN_LIST lame_streams)
    # The engine decodes the info frame as a silent frame, as the plug-in
    # does; the plug-in then fades in over 100 ms (2 bytes a sample value).
    run(${EMULATOR} ${ZELK_DECODE} --path engine --format raw -o ${expected} ${stream})
    if(name MATCHES "lsf")
      set(skip 4410)
    else()
      set(skip 17640)
    endif()
  else()
    run(${EMULATOR} ${ZELK_DECODE} --path plugin --plugin ${PLUGIN} --format raw --no-gapless -o ${expected} ${stream})
  endif()
  file(SIZE ${expected} expected_bytes)
  file(READ ${expected} expected_tail OFFSET ${skip} HEX)
  foreach(size IN LISTS SIZES)
    set(output ${WORK_DIR}/${name}-${size}.raw)
    execute_process(COMMAND ${EMULATOR} ${host} -r -b ${size} -p ${PLUGIN} ${stream} ${output}
                    RESULT_VARIABLE rc ERROR_VARIABLE said)
    math(EXPR checked "${checked} + 1")
    string(STRIP "${said}" said)
    set(problem "")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${output})
      set(problem "${name} -b ${size}: c-host failed (${rc}): ${said}")
    else()
      file(SIZE ${output} bytes)
      file(READ ${output} tail OFFSET ${skip} HEX)
      if(NOT bytes EQUAL expected_bytes OR NOT tail STREQUAL expected_tail)
        set(problem "${name} -b ${size}: ${bytes} bytes, not the ${expected_bytes} expected, or other bytes")
      endif()
    endif()
    if(problem AND size IN_LIST LOSSY_SIZES)
      list(APPEND known "${problem}")
      list(APPEND lossy_failed ${size})
    elseif(problem)
      list(APPEND failures "${problem}")
    endif()
    file(REMOVE ${output})
  endforeach()
  # Float output, once per conformance stream, against zelk-decode's.
  if(NOT stream IN_LIST lame_streams)
    list(GET SIZES 0 size)
    run(${EMULATOR} ${ZELK_DECODE} --path plugin --plugin ${PLUGIN} --float --format raw --no-gapless
        -o ${expected} ${stream})
    execute_process(COMMAND ${EMULATOR} ${host} -f -r -b ${size} -p ${PLUGIN} ${stream} ${WORK_DIR}/float.raw
                    RESULT_VARIABLE rc ERROR_VARIABLE said)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${expected} ${WORK_DIR}/float.raw RESULT_VARIABLE differ)
    math(EXPR checked "${checked} + 1")
    if(NOT rc EQUAL 0 OR differ)
      list(APPEND failures "${name} -f -b ${size}: float output differs from zelk-decode's (${rc}): ${said}")
    endif()
  endif()
endforeach()

list(LENGTH streams stream_count)
if(known)
  list(JOIN known "\n  " text)
  message("c-host: known losses at buffer sizes ${LOSSY_SIZES}:\n  ${text}")
endif()
foreach(size IN LISTS LOSSY_SIZES)
  if(NOT size IN_LIST lossy_failed)
    message("NOTE: c-host: buffer size ${size} now decodes identically everywhere: take it out of LOSSY_SIZES")
  endif()
endforeach()
if(failures)
  list(LENGTH failures failed)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "c-host: ${failed} of ${checked} decodes differ:\n  ${text}")
endif()
list(LENGTH known known_count)
math(EXPR identical "${checked} - ${known_count}")
message(STATUS "c-host: ${stream_count} streams at buffer sizes ${SIZES}: ${identical} of ${checked} decodes identical")
file(REMOVE_RECURSE ${WORK_DIR})
