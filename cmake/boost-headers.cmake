# Boost's headers, and nothing else of /usr/include, for a cross build whose
# sysroot has no Boost (Debian ships the headers, the same for every
# architecture, only under /usr/include). A directory holding nothing but a
# link to /usr/include/boost lets FindBoost use them without exposing the
# host's other headers. Included by a toolchain file.
if(NOT DEFINED Boost_INCLUDE_DIR AND EXISTS /usr/include/boost/version.hpp)
  set(ZELK_BOOST_SHIM ${CMAKE_BINARY_DIR}/zelk-boost-include)
  if(NOT EXISTS ${ZELK_BOOST_SHIM}/boost/version.hpp)
    file(MAKE_DIRECTORY ${ZELK_BOOST_SHIM})
    file(CREATE_LINK /usr/include/boost ${ZELK_BOOST_SHIM}/boost SYMBOLIC)
  endif()
  set(Boost_INCLUDE_DIR ${ZELK_BOOST_SHIM} CACHE PATH "Boost headers for the cross build")
endif()
# BoostConfig.cmake under /usr/lib describes the host's libraries; never use it.
set(Boost_NO_BOOST_CMAKE ON)
