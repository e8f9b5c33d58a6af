# Cross build for the router: 32-bit big-endian MIPS, glibc, o32 ABI, with
# Debian's cross compiler (g++-mips-linux-gnu). The dependencies come from a
# prefix of their own (VEXO_MIPS_PREFIX, see tools/run_target_tests.sh);
# programs built here run on the build machine under qemu-mips.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(VEXO_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_C_COMPILER ${VEXO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEXO_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${VEXO_CROSS_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEXO_CROSS_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${VEXO_CROSS_TRIPLE}-strip CACHE FILEPATH "")

# 64-bit file offsets and time_t (glibc 2.34 and later) for the dependencies
# as for the library, so that no interface between them differs in size.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# The prefix travels to try_compile projects through the environment.
if(NOT VEXO_MIPS_PREFIX AND DEFINED ENV{VEXO_MIPS_PREFIX})
  set(VEXO_MIPS_PREFIX $ENV{VEXO_MIPS_PREFIX})
endif()
set(VEXO_MIPS_PREFIX "${VEXO_MIPS_PREFIX}" CACHE PATH "Prefix of the dependencies built for mips-linux-gnu")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXO_MIPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VEXO_CROSS_TRIPLE} ${VEXO_MIPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The dependencies are shared libraries of the prefix; the programs find
# them by their run path (qemu falls back from its sysroot to the host path),
# an old-style one so that it serves the libraries' own dependencies too.
if(VEXO_MIPS_PREFIX)
  set(CMAKE_BUILD_RPATH ${VEXO_MIPS_PREFIX}/lib)
  set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,--disable-new-dtags)
  set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,--disable-new-dtags)
endif()

# Test discovery and CTest run the programs under emulation.
find_program(VEXO_QEMU_MIPS qemu-mips REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXO_QEMU_MIPS} -L /usr/${VEXO_CROSS_TRIPLE})
