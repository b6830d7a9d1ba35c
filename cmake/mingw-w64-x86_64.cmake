# Cross-build for 64-bit Windows with MinGW-w64's GCC (posix thread model, so that
# std::thread and friends work), fully static: the programs need no DLL beyond the
# system's.  Programs run under Wine when CTest or a build step runs them.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OPTMIX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OPTMIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OPTMIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OPTMIX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OPTMIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtimes and winpthread: only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest, gtest_discover_tests and build steps run the .exe files under Wine, in a Wine
# prefix of the build's own, quietly, without offering to install Mono or Gecko; a program
# that Wine failed to start is started again (tools/wine-run.sh).
find_program(OPTMIX_WINE NAMES wine wine64 wine-stable REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh ${OPTMIX_WINE})
