# The installable engine: a shared library zelkmpadec built from the same
# sources as zelk_engine, exporting only the functions of include/zelk/mpadec.h.
# Included from the top-level CMakeLists.txt after engine/.
get_target_property(_zelk_engine_sources zelk_engine SOURCES)
list(TRANSFORM _zelk_engine_sources PREPEND ${PROJECT_SOURCE_DIR}/engine/)
add_library(zelkmpadec SHARED ${_zelk_engine_sources})
target_include_directories(zelkmpadec
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(zelkmpadec PRIVATE zelk_warnings)
set_target_properties(zelkmpadec PROPERTIES
  EXPORT_NAME engine
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/include/zelk/mpadec.h
  # The export list below decides what is visible, not the hidden preset.
  C_VISIBILITY_PRESET default
  CXX_VISIBILITY_PRESET default)
if(NOT MSVC)
  target_compile_options(zelkmpadec PRIVATE -ffp-contract=off $<$<CONFIG:RelWithDebInfo,Release>:-O3>)
endif()
if(WIN32)
  target_sources(zelkmpadec PRIVATE ${PROJECT_SOURCE_DIR}/cmake/zelkmpadec.def)
elseif(NOT APPLE)
  target_link_options(zelkmpadec PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/zelkmpadec.map)
  set_property(TARGET zelkmpadec APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/zelkmpadec.map)
endif()
