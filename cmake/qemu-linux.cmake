# Shared by the Linux cross toolchains: Debian's cross compiler for
# PLOXA_TARGET_TRIPLE, its sysroot, and qemu-user to run what it builds.
set(CMAKE_C_COMPILER ${PLOXA_TARGET_TRIPLE}-gcc)   # GoogleTest's project asks for C too
set(CMAKE_CXX_COMPILER ${PLOXA_TARGET_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${PLOXA_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${PLOXA_TARGET_TRIPLE})
# How the emulator is told the program name to start it with (the tests set it).
set(PLOXA_EMULATOR_ARGV0_OPTION -0)
