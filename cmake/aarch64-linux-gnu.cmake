# Cross-build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the
# tests run the result under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PLOXA_TARGET_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-linux.cmake)
