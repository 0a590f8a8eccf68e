# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-x86-64).
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=<this file> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUOLT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUOLT_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUOLT_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${QUOLT_MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the build machine's /usr;
# programs (python3, the build tools) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${QUOLT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: every program is one self-contained .exe, with no MinGW DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
