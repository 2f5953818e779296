# Install rules: the engine library with its header, the plug-in SDK headers,
# the CMake package and the pkg-config files (zelkmp3: the engine; zelkmp3-sdk:
# the SDK, with the plug-in folder as plugindir); zelk-decode and its man page;
# the plug-in and the logging library when they are part of this build.
# Included from the top level.
include(CMakePackageConfigHelpers)

install(TARGETS zelkmpadec EXPORT ZelkMP3Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk)
# The plug-in SDK: headers only, exported as ZelkMP3::sdk.
install(TARGETS zelk_sdk EXPORT ZelkMP3Targets)
install(FILES ${PROJECT_SOURCE_DIR}/include/zelk/krt_abi.h ${PROJECT_SOURCE_DIR}/include/zelk/krt_plugin.h
              ${PROJECT_SOURCE_DIR}/include/zelk/krt_logging.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk)
# The plug-in sits in its own folder, the one a host scans for plug-ins; it
# loads the logging library from its own folder, so that goes beside it.
set(ZELK_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/zelkmp3 CACHE STRING "Where the plug-in and its logging library are installed")
set(_zelk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ZelkMP3)
install(EXPORT ZelkMP3Targets NAMESPACE ZelkMP3:: DESTINATION ${_zelk_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZelkMP3Config.cmake.in
  ${PROJECT_BINARY_DIR}/ZelkMP3Config.cmake INSTALL_DESTINATION ${_zelk_cmake_dir}
  PATH_VARS ZELK_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZelkMP3ConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZelkMP3Config.cmake ${PROJECT_BINARY_DIR}/ZelkMP3ConfigVersion.cmake
  DESTINATION ${_zelk_cmake_dir})
# A host of the SDK needs the dynamic loader's library where it is separate.
set(_zelk_sdk_libs "")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND _zelk_sdk_libs " -l${lib}")
endforeach()
string(STRIP "${_zelk_sdk_libs}" _zelk_sdk_libs)
# The prefix is the one given at install time (cmake --install --prefix), not
# the configured one.
install(CODE "
  set(CMAKE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(ZELK_PLUGIN_INSTALL_DIR \"${ZELK_PLUGIN_INSTALL_DIR}\")
  set(ZELK_SDK_LIBS \"${_zelk_sdk_libs}\")
  foreach(pc zelkmp3 zelkmp3-sdk)
    configure_file(\"${PROJECT_SOURCE_DIR}/cmake/\${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/\${pc}.pc\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/\${pc}.pc\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  endforeach()
")

install(TARGETS zelk-decode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/zelk-decode.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
foreach(target zelkmp3 KRT_Logging)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${ZELK_PLUGIN_INSTALL_DIR} RUNTIME DESTINATION ${ZELK_PLUGIN_INSTALL_DIR})
  endif()
endforeach()
