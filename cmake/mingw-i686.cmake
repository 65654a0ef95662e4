# Cross build of the 32-bit Windows DLL with Debian's MinGW-w64 (i686):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ORVAN_MINGW_TRIPLE i686-w64-mingw32 CACHE STRING "Prefix of the MinGW-w64 tools")

# Debian installs a win32 and a posix threading flavour of each compiler;
# name the posix one when it is there, so that the build does not depend on
# where the alternatives system points the plain names.
find_program(ORVAN_MINGW_CC NAMES ${ORVAN_MINGW_TRIPLE}-gcc-posix ${ORVAN_MINGW_TRIPLE}-gcc REQUIRED)
find_program(ORVAN_MINGW_CXX NAMES ${ORVAN_MINGW_TRIPLE}-g++-posix ${ORVAN_MINGW_TRIPLE}-g++ REQUIRED)
find_program(ORVAN_MINGW_RC NAMES ${ORVAN_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_C_COMPILER ${ORVAN_MINGW_CC})
set(CMAKE_CXX_COMPILER ${ORVAN_MINGW_CXX})
set(CMAKE_RC_COMPILER ${ORVAN_MINGW_RC})

set(CMAKE_FIND_ROOT_PATH /usr/${ORVAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
