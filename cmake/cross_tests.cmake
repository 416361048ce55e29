# Tests for ploxa cross-built with PLOXA_TARGET_TOOLCHAIN: ploxa, its engine
# builds and the unit tests are built for the target in a sub-build
# (target/), whose unit tests run under the emulator; the whole-binary harness
# is built here and starts the target's ploxa through the same emulator.
include(ExternalProject)

# What the toolchain says about the target, read without making this build a
# cross build (the variables it sets stay in the function).
function(ploxa_read_toolchain file)
  include(${file})
  set(PLOXA_TARGET_SYSTEM ${CMAKE_SYSTEM_NAME} PARENT_SCOPE)
  set(PLOXA_TARGET_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR} PARENT_SCOPE)
  set(PLOXA_TARGET_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR} PARENT_SCOPE)
  set(PLOXA_TEST_ARGV0_OPTION ${PLOXA_EMULATOR_ARGV0_OPTION} PARENT_SCOPE)
  set(PLOXA_TARGET_EMULATOR_SERVER ${PLOXA_EMULATOR_SERVER} PARENT_SCOPE)
endfunction()
get_filename_component(toolchain ${PLOXA_TARGET_TOOLCHAIN} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
set(PLOXA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)   # one prefix for both builds
ploxa_read_toolchain(${toolchain})
if(NOT PLOXA_TARGET_EMULATOR)
  message(FATAL_ERROR "${toolchain} names no CMAKE_CROSSCOMPILING_EMULATOR to run the tests with")
endif()

# The harness runs the emulator by path.
list(POP_FRONT PLOXA_TARGET_EMULATOR emulator_program)
# Not cached, so that it follows the toolchain file when that changes.
find_program(emulator_path ${emulator_program} REQUIRED NO_CACHE)
set(PLOXA_TEST_EMULATOR ${emulator_path} ${PLOXA_TARGET_EMULATOR})

set(PLOXA_EMULATED_TARGET ON)
set(PLOXA_TARGET_BINARY_DIR ${CMAKE_BINARY_DIR}/target)
set(PLOXA_TARGET_SUFFIX "")
if(PLOXA_TARGET_SYSTEM STREQUAL Windows)
  set(PLOXA_TARGET_SUFFIX .exe)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/engines.cmake)
ploxa_engines("${PLOXA_TARGET_PROCESSOR}" PLOXA_ENGINES)

ExternalProject_Add(ploxa_target
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PLOXA_TARGET_BINARY_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${toolchain}
             -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
             -DPLOXA_TESTS=ON
             -DPLOXA_WERROR=${PLOXA_WERROR}
             -DPLOXA_WINEPREFIX=${PLOXA_WINEPREFIX}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

enable_testing()
add_subdirectory(tests)
# The target's unit tests, registered by the sub-build, run with these.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${PLOXA_TARGET_BINARY_DIR}/tests/CTestTestfile.cmake)
