# Cross-build for 64-bit Windows with Debian's mingw-w64 (its POSIX-threads
# variant, whose C++ library has the threading GoogleTest uses); the tests run
# the result under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)   # GoogleTest's project asks for C too
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C++ runtime linked into every program, the unit tests too, so that wine
# runs them without mingw's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# One wine prefix for the whole build, inside the build tree, quiet, and
# without the Mono and Gecko installers a new prefix would offer.
if(NOT PLOXA_WINEPREFIX)
  set(PLOXA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(PLOXA_WINE_ENV WINEPREFIX=${PLOXA_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
find_program(PLOXA_ENV env REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(PLOXA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(PLOXA_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
# env(1) execs wine in its place, with the settings above.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PLOXA_ENV} ${PLOXA_WINE_ENV} ${PLOXA_WINE})
# wine's server, kept running across the tests so that each run is quick.
set(PLOXA_EMULATOR_SERVER ${PLOXA_ENV} ${PLOXA_WINE_ENV} ${PLOXA_WINESERVER})
