# What Debian asks of a .deb beyond the installed files: a maintainer, a
# Debian revision, the licence as a machine-readable copyright file and a
# Debian changelog. The last two go into the .deb alone.
set(PLOXA_DEB_MAINTAINER "ploxa developers <ploxa@localhost>" CACHE STRING
    "Maintainer of the .deb, as 'Name <address>': whoever builds the package to hand on")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PLOXA_DEB_MAINTAINER}")
# The revision makes it a package of an upstream release, whose history is
# changelog.Debian; it must match the newest entry there.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot see the target's libraries, and dpkg names the
  # target differently from CMake. ploxa links the C library alone (the
  # package test checks the binary against this).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" cpu)
  if(cpu MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(cpu MATCHES "^(x86_64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${cpu})   # s390x, ppc64el, riscv64 ... as dpkg names them
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# The copyright file states LICENSE in the copyright format: its holders,
# then its terms with each line indented and blank lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line followed by the terms")
endif()
set(PLOXA_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " PLOXA_LICENCE_TERMS " ${terms}")
set(debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(cmake/debian/copyright.in ${debian_dir}/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${debian_dir}/changelog.Debian @ONLY)
ploxa_gzip(${debian_dir}/changelog.Debian ${debian_dir}/changelog.Debian.gz)
install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ploxa COMPONENT debian EXCLUDE_FROM_ALL)
# Everything but the plain LICENSE, and the Debian files.
set(CPACK_PLOXA_DEB_PROJECTS ${PROJECT_BINARY_DIR} ${PROJECT_NAME} Unspecified /
                             ${PROJECT_BINARY_DIR} ${PROJECT_NAME} debian /)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_per_generator.cmake)
