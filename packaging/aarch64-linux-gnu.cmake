# SPDX-License-Identifier: ISC
# A cross build for 64-bit Arm with Debian's cross compiler
# (apt-get install g++-aarch64-linux-gnu), which CI uses to compile the
# aarch64 side of the code that reads registers:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=packaging/aarch64-linux-gnu.cmake \
#         -DBRIVET_HUNT=OFF -DBUILD_TESTING=OFF
# Headers and libraries come from the cross compiler's own tree (and from
# arm64 packages, where installed), programs from the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triplet aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Where an emulator is installed (Debian: qemu-user), ctest runs the
# tests, their discovery among them, through it.
find_program(BRIVET_QEMU_AARCH64 qemu-aarch64)
if(BRIVET_QEMU_AARCH64)
	set(CMAKE_CROSSCOMPILING_EMULATOR ${BRIVET_QEMU_AARCH64} -L /usr/${triplet})
endif()
