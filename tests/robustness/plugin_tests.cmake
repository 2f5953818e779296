# The plug-in's robustness tests: the component linked in with its export.
foreach(name plugin_allocation_failure_test)
  target_link_libraries(robustness_${name} PRIVATE zelk_component)
  target_sources(robustness_${name} PRIVATE ${PROJECT_SOURCE_DIR}/component/plugin_entry.cpp)
endforeach()
# Every C-heap call of the code linked in goes through the test's wrappers; the
# test replaces operator new and delete itself.
if(NOT MSVC AND NOT APPLE)
  target_link_options(robustness_plugin_allocation_failure_test PRIVATE
    -Wl,--wrap=calloc -Wl,--wrap=malloc -Wl,--wrap=realloc -Wl,--wrap=free)
endif()
