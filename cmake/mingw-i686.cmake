# Cross build of the 32-bit Windows DLL with MinGW-w64 (Debian's
# g++-mingw-w64-i686). The POSIX thread model is used: the win32-model
# compiler of this GCC has no std::thread. Runtime libraries (libgcc,
# libstdc++, winpthreads) are linked statically, so the DLL and the test
# programs import system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(UPCHECK_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${UPCHECK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UPCHECK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${UPCHECK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${UPCHECK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
