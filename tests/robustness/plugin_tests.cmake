# The plug-in's robustness tests: the component linked in with its export, or
# the host library loading the built plug-in.
foreach(name plugin_allocation_failure_test plugin_fuzz_replay_test)
  target_link_libraries(robustness_${name} PRIVATE zelk_component)
  target_sources(robustness_${name} PRIVATE ${PROJECT_SOURCE_DIR}/component/plugin_entry.cpp)
endforeach()
foreach(name plugin_threads_test plugin_memory_test)
  target_link_libraries(robustness_${name} PRIVATE zelk_host)
  add_dependencies(robustness_${name} zelkmp3)
endforeach()

# Every C-heap call of the code linked in goes through the test's wrappers; the
# test replaces operator new and delete itself.
if(NOT MSVC AND NOT APPLE)
  target_link_options(robustness_plugin_allocation_failure_test PRIVATE
    -Wl,--wrap=calloc -Wl,--wrap=malloc -Wl,--wrap=realloc -Wl,--wrap=free)
endif()

# The plug-in fuzz targets built in with their entry points renamed (the
# FuzzedDataProvider copy is the one made for the engine targets' replay).
if(ZELK_FUZZER_INCLUDE_DIR)
  foreach(target plugin_probe plugin_host)
    set(source ${PROJECT_SOURCE_DIR}/fuzz/${target}_fuzz.cpp)
    target_sources(robustness_plugin_fuzz_replay_test PRIVATE ${source})
    set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=zelkFuzz_${target})
  endforeach()
  target_sources(robustness_plugin_fuzz_replay_test PRIVATE ${PROJECT_SOURCE_DIR}/host/buffers.cpp)
  target_include_directories(robustness_plugin_fuzz_replay_test SYSTEM PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/fuzzer-include)
  target_compile_definitions(robustness_plugin_fuzz_replay_test PRIVATE ZELK_HAVE_FUZZ_TARGETS=1)
endif()
