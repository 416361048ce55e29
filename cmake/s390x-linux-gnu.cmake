# Cross-build for IBM Z Linux (big-endian) with Debian's g++-s390x-linux-gnu;
# the tests run the result under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PLOXA_TARGET_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/qemu-linux.cmake)
