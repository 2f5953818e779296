# The layers point down and each subsystem keeps its headers to itself: a
# source file may include its own folder's headers, the public headers under
# include/ (zelk/...), and only the other subsystems' headers listed for its
# folder below. In the engine only the orchestrators include the instance.
# Tests, benchmarks and fuzz targets that reach into the engine's stages say so
# by linking zelk_engine_internals in their CMakeLists.txt.
# Run as: cmake -DSOURCE_DIR=<top> -P include_rules.cmake (a ctest test).

cmake_minimum_required(VERSION 3.25)

set(allowed_engine "")
set(allowed_framework "")
set(allowed_platform "")
set(allowed_logging "platform/")
set(allowed_component "framework/;logging/krt_logging.h;platform/;engine/mpeg_fields.h")
set(allowed_host "framework/interfaces.h;framework/string.h;framework/sample_format.h;logging/krt_logging.h;platform/;engine/mpeg_fields.h")
set(allowed_tools "host/;framework/sample_format.h;platform/")
set(allowed_gst "host/;framework/sample_format.h;logging/krt_logging.h;platform/")
set(allowed_examples "")
set(instance_includers "engine/instance.cpp;engine/stream.cpp;engine/layer3/frame.cpp")

set(faults "")
function(check_file rel folder)
  file(STRINGS "${SOURCE_DIR}/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
    if(NOT inc MATCHES "/")
      continue()  # a header beside the file
    endif()
    if(inc MATCHES "^zelk/" OR inc MATCHES "^${folder}/")
      if(inc STREQUAL "engine/instance.h" AND NOT rel IN_LIST instance_includers)
        list(APPEND faults "${rel}: includes engine/instance.h, which only the orchestrators hold")
      endif()
      continue()
    endif()
    set(ok FALSE)
    foreach(prefix IN LISTS allowed_${folder})
      string(LENGTH "${prefix}" n)
      string(SUBSTRING "${inc}" 0 ${n} head)
      if(head STREQUAL prefix)
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND faults "${rel}: includes ${inc}, private to its subsystem")
    endif()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

foreach(folder engine framework platform logging component host tools gst examples)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp"
       "${SOURCE_DIR}/${folder}/*.c")
  foreach(rel IN LISTS files)
    check_file("${rel}" ${folder})
  endforeach()
endforeach()

# A folder of tests, benchmarks or fuzz targets that includes the engine's
# internals (directly or through tests/support/cpu_levels.h) links them by name.
foreach(dir bench fuzz tests/engine tests/bench tests/demux tests/host tests/robustness tests/plugin tests/tools
            tests/platform tests/sdk tests/gst tests/msvc-abi)
  file(GLOB files "${SOURCE_DIR}/${dir}/*.cpp" "${SOURCE_DIR}/${dir}/*.h")
  set(reaches FALSE)
  foreach(f IN LISTS files)
    file(STRINGS "${f}" hits REGEX "#[ \t]*include[ \t]*\"(engine/|support/cpu_levels\\.h)")
    foreach(h IN LISTS hits)
      if(NOT h MATCHES "engine/mpeg_fields\\.h")
        set(reaches TRUE)
      endif()
    endforeach()
  endforeach()
  if(reaches)
    file(READ "${SOURCE_DIR}/${dir}/CMakeLists.txt" cmake_text)
    if(NOT cmake_text MATCHES "zelk_engine_internals")
      list(APPEND faults "${dir}: includes the engine's internals without linking zelk_engine_internals")
    endif()
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "include rules broken:\n  ${text}")
endif()
message(STATUS "include rules hold")
