# Cross compilation for Linux on another architecture with Debian's cross
# g++ (package g++-<triplet>), against the CPython of a root of that
# architecture (tools/arch-root).  Included by <triplet>.cmake, which sets
# ORVELLE_CROSS_TRIPLET and ORVELLE_CROSS_PROCESSOR; the environment gives
#   ORVELLE_ARCH_ROOT  the root of the target architecture, whose
#                      /usr/bin/python3.NN is the interpreter to build for
#   ORVELLE_QEMU       the qemu-user binary that runs that root's programs
# The environment, not cache variables: CMake reads the toolchain file
# again for every try_compile project, where only the environment is
# certain to be the same.
#
# Two settings decide the name of the built module.  FindPython finds the
# target's interpreter and headers, and so the target's SOABI (the file is
# freeze.cpython-3NN-<triplet>.so), only under policy CMP0190 NEW, and
# then only by running that interpreter through CMAKE_CROSSCOMPILING_EMULATOR
# (set here).  The policy must come from the command line,
# -DCMAKE_POLICY_DEFAULT_CMP0190=NEW: it is newer than the version
# CMakeLists.txt's cmake_minimum_required(VERSION 3.25) names, which
# leaves it at OLD unless that default is defined when it runs, and
# project() reads this file only after that; setting it here is too late.
# Without either, FindPython returns the build machine's artifacts or none,
# the SOABI is empty and the module is named plain freeze.so.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVELLE_CROSS_PROCESSOR})
set(CMAKE_CXX_COMPILER ${ORVELLE_CROSS_TRIPLET}-g++)

if(NOT DEFINED ENV{ORVELLE_ARCH_ROOT} OR NOT IS_DIRECTORY "$ENV{ORVELLE_ARCH_ROOT}/usr/include")
  message(FATAL_ERROR "ORVELLE_ARCH_ROOT must name a ${ORVELLE_CROSS_PROCESSOR} root "
    "(tools/arch-root ARCH path)")
endif()
if(NOT DEFINED ENV{ORVELLE_QEMU})
  message(FATAL_ERROR "ORVELLE_QEMU must name the qemu-user binary for ${ORVELLE_CROSS_PROCESSOR}")
endif()
set(ORVELLE_ARCH_ROOT "$ENV{ORVELLE_ARCH_ROOT}")

# qemu -L: the target's dynamic loader and libraries come from the root.
set(CMAKE_CROSSCOMPILING_EMULATOR "$ENV{ORVELLE_QEMU};-L;${ORVELLE_ARCH_ROOT}")

# The interpreter of the root, unless the command line names one.
if(NOT Python_EXECUTABLE AND DEFINED ENV{ORVELLE_CROSS_PYTHON})
  set(Python_EXECUTABLE "${ORVELLE_ARCH_ROOT}/usr/bin/$ENV{ORVELLE_CROSS_PYTHON}"
    CACHE FILEPATH "the target's interpreter")
endif()

# Python.h includes the multiarch <triplet/python3.NN/pyconfig.h> from the
# root's /usr/include.  Searched after the cross compiler's own directories,
# so the C and C++ library headers stay those of the cross toolchain.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${ORVELLE_ARCH_ROOT}/usr/include")

# Libraries and headers of the target from the root; programs of the
# build machine.
set(CMAKE_FIND_ROOT_PATH "${ORVELLE_ARCH_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
