# Linux on ARM64, cross-built with Debian's g++-aarch64-linux-gnu and run
# under qemu-user (Debian's qemu-user) with the target's own libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and packages from the target's tree only, so that no x86-64 one
# is linked; programs (the build's tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and build-time tools run through the emulator.
find_program(DUOSTACK_QEMU qemu-aarch64)
if(DUOSTACK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DUOSTACK_QEMU} -L /usr/aarch64-linux-gnu)
endif()

# The debug adapter's JSON library is header-only: it comes from the host,
# through a directory that holds it alone, so that no host libc header
# reaches this compiler.
set(duostack_cross_include ${CMAKE_BINARY_DIR}/cross-include)
if(EXISTS /usr/include/nlohmann AND NOT EXISTS ${duostack_cross_include}/nlohmann)
  file(MAKE_DIRECTORY ${duostack_cross_include})
  file(CREATE_LINK /usr/include/nlohmann ${duostack_cross_include}/nlohmann SYMBOLIC)
endif()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${duostack_cross_include}")
