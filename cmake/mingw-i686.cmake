# Cross-builds for 32-bit Windows with Debian's mingw-w64 (posix thread model:
# the win32 model has no std::mutex or std::thread). Programs are run through
# wine, so that ctest runs the Windows tests on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VEQ_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VEQ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEQ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VEQ_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VEQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(VEQ_WINE wine)
if(VEQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEQ_WINE})
endif()
