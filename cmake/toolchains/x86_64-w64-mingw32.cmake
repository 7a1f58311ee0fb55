# Cross-compiling quillpost.exe for 64-bit Windows with Debian's mingw-w64 (the posix threads
# variant, which std::thread and std::mutex need). The exe is linked statically: the C++ and
# threads runtimes, zlib, libgcrypt and libgpg-error all go into it, so it needs no DLL beyond
# Windows' own. Programs built here run on Linux through Wine (CMAKE_CROSSCOMPILING_EMULATOR),
# which is how CTest runs the unit tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QP_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QP_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QP_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QP_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QP_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: libz.dll.a and friends would make the exe need their DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs what this build makes. Its prefix (the emulated Windows installation) lives in the
# build folder, so a build never touches the user's ~/.wine; debug chatter is off.
find_program(QP_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(QP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINEDLLOVERRIDES=mscoree,mshtml= ${QP_WINE})
endif()
