# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-windows-launcher -DLAUNCHER_MINGW_PREFIX="$(scripts/windows-libs | tail -n 1)" \
#         -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-x86_64.cmake"
# The posix flavour of the compiler gives std::thread and std::mutex (winpthreads). Every
# executable links its runtime statically, so nothing but system DLLs has to ship beside
# it. Built programs run under wine when it is installed (CMAKE_CROSSCOMPILING_EMULATOR).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "")

# The libraries scripts/windows-libs builds (curl, libzip, fmt, toml++, nlohmann-json), found
# by their CMake packages: scripts/windows-libs prints the folder.
set(LAUNCHER_MINGW_PREFIX "$ENV{KESTRUNE_MINGW_PREFIX}" CACHE PATH "Prefix of the Windows libraries (scripts/windows-libs)")
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${LAUNCHER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(_wine NAMES wine wine64 PATHS /usr/bin /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${_wine}" CACHE FILEPATH "Runs the built Windows programs")
  endif()
endif()
