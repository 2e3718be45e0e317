# aarch64 Linux with aarch64-linux-gnu-g++; see cross-linux.cmake.
set(ORVELLE_CROSS_TRIPLET aarch64-linux-gnu)
set(ORVELLE_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
