# Cross-compiling for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu); the programs built run under qemu-user's
# qemu-aarch64, which CMake also uses to list and run the GoogleTest tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(RVX_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${RVX_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RVX_AARCH64_TRIPLE}-g++)

# Target libraries and packages only from the cross sysroot and from the
# prefixes given in CMAKE_FIND_ROOT_PATH (a cross-built GoogleTest); the
# build machine's programs stay usable.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${RVX_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where qemu finds the target's dynamic loader and shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${RVX_AARCH64_TRIPLE})
