# Read by cpack once for each generator. The .deb holds the licence in its
# copyright file, beside a Debian changelog (the component "debian"), in
# place of the plain LICENSE that every other package and an install carry.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_PLOXA_DEB_PROJECTS})
endif()
