# Install rules: the engine library with its header, CMake package and
# pkg-config file; zelk-decode and its man page; the plug-in and the logging
# library when they are part of this build. Included from the top level.
include(CMakePackageConfigHelpers)

install(TARGETS zelkmpadec EXPORT ZelkMP3Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk)
set(_zelk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZelkMP3)
install(EXPORT ZelkMP3Targets NAMESPACE ZelkMP3:: DESTINATION ${_zelk_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZelkMP3Config.cmake.in
  ${PROJECT_BINARY_DIR}/ZelkMP3Config.cmake INSTALL_DESTINATION ${_zelk_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZelkMP3ConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZelkMP3Config.cmake ${PROJECT_BINARY_DIR}/ZelkMP3ConfigVersion.cmake
  DESTINATION ${_zelk_cmake_dir})
# The prefix is the one given at install time (cmake --install --prefix), not
# the configured one.
install(CODE "
  set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/zelkmp3.pc.in\" \"${PROJECT_BINARY_DIR}/zelkmp3.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/zelkmp3.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

install(TARGETS zelk-decode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/zelk-decode.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The plug-in sits in its own folder, the one a host scans for plug-ins; it
# loads the logging library from its own folder, so that goes beside it.
set(ZELK_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/zelkmp3 CACHE STRING "Where the plug-in and its logging library are installed")
foreach(target zelkmp3 KRT_Logging)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${ZELK_PLUGIN_INSTALL_DIR} RUNTIME DESTINATION ${ZELK_PLUGIN_INSTALL_DIR})
  endif()
endforeach()
