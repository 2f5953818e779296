# Installs the build into a fresh prefix, builds decode.c against the installed
# engine once with pkg-config and once with find_package(ZelkMP3), decodes a
# stream with both, and compares their output with zelk-decode's. Builds the
# example C host against the installed SDK the same two ways and decodes the
# stream with each through the installed plug-in, found on its own.
# Variables: BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR STREAM C_COMPILER GENERATOR EXTRA_FLAGS
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(path include/zelk/mpadec.h ${LIBDIR}/libzelkmpadec.so bin/zelk-decode share/man/man1/zelk-decode.1
             ${LIBDIR}/pkgconfig/zelkmp3.pc ${LIBDIR}/cmake/ZelkMP3/ZelkMP3Config.cmake
             include/zelk/krt_abi.h include/zelk/krt_plugin.h include/zelk/krt_logging.h
             ${LIBDIR}/pkgconfig/zelkmp3-sdk.pc)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

# Only the public C functions leave the library.
find_program(NM nm)
if(NM)
  run(${NM} -D --defined-only ${prefix}/${LIBDIR}/libzelkmpadec.so)
  string(REGEX MATCHALL "[^\n]+" lines "${run_output}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES " (MpaDec_create|MpaDec_instanceSize|MpaDec_slots)$" AND NOT line MATCHES " A ")
      message(FATAL_ERROR "unexpected export: ${line}")
    endif()
  endforeach()
endif()

# pkg-config.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs zelkmp3)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${C_COMPILER} ${extra} ${SOURCE_DIR}/tests/install/decode.c ${pc_flags} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${WORK_DIR}/decode-pc)

# find_package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)

run(${WORK_DIR}/decode-pc ${STREAM} ${WORK_DIR}/pc.raw)
run(${WORK_DIR}/consumer/decode ${STREAM} ${WORK_DIR}/cm.raw)
run(${prefix}/bin/zelk-decode --path engine --format raw -o ${WORK_DIR}/zd.raw ${STREAM})
# The installed tool finds the installed plug-in on its own.
if(EXISTS ${prefix}/${LIBDIR}/zelkmp3)
  run(${prefix}/bin/zelk-decode --path plugin --format raw -o ${WORK_DIR}/zp.raw ${STREAM})
  file(SIZE ${WORK_DIR}/zp.raw plugin_bytes)
  if(plugin_bytes EQUAL 0)
    message(FATAL_ERROR "the installed zelk-decode decoded nothing through the installed plug-in")
  endif()
endif()
# The SDK: pkg-config gives the headers and the plug-in folder, find_package
# the target ZelkMP3::sdk and ZelkMP3_PLUGIN_DIR. Neither host is told where
# the plug-in is at run time.
run(pkg-config --cflags --libs zelkmp3-sdk)
separate_arguments(sdk_flags UNIX_COMMAND "${run_output}")
run(pkg-config --variable=plugindir zelkmp3-sdk)
string(STRIP "${run_output}" plugindir)
if(NOT EXISTS ${plugindir}/libzelkmp3.so)
  message(FATAL_ERROR "zelkmp3-sdk.pc: no plug-in in plugindir ${plugindir}")
endif()
run(${C_COMPILER} ${extra} -std=c11 -Wall -Wextra -Werror -pedantic "-DZELKMP3_PLUGIN_DIR=\"${plugindir}\""
    ${SOURCE_DIR}/examples/c-host/c_host.c ${sdk_flags} -o ${WORK_DIR}/c-host-pc)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/c-host -B ${WORK_DIR}/c-host-cm -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${EXTRA_FLAGS} -Werror"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/c-host-cm)
run(${WORK_DIR}/c-host-pc -r ${STREAM} ${WORK_DIR}/host-pc.raw)
run(${WORK_DIR}/c-host-cm/c-host -r ${STREAM} ${WORK_DIR}/host-cm.raw)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/host-pc.raw ${WORK_DIR}/host-cm.raw
                RESULT_VARIABLE differ)
file(SIZE ${WORK_DIR}/host-pc.raw host_bytes)
if(differ OR host_bytes EQUAL 0)
  message(FATAL_ERROR "the two builds of the example host decoded differently, or nothing")
endif()

file(SIZE ${WORK_DIR}/pc.raw bytes)
if(bytes EQUAL 0)
  message(FATAL_ERROR "nothing decoded from ${STREAM}")
endif()
foreach(other cm.raw zd.raw)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/pc.raw ${WORK_DIR}/${other} RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "pc.raw and ${other} differ")
  endif()
endforeach()
message(STATUS "installed engine decoded ${bytes} PCM bytes, same as zelk-decode")
file(REMOVE_RECURSE ${WORK_DIR})
