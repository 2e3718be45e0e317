# s390x Linux (big-endian) with s390x-linux-gnu-g++; see cross-linux.cmake.
set(ORVELLE_CROSS_TRIPLET s390x-linux-gnu)
set(ORVELLE_CROSS_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
