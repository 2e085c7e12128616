# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DEFOCARA_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${DEFOCARA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEFOCARA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${DEFOCARA_MINGW}-windres)
set(CMAKE_OBJDUMP ${DEFOCARA_MINGW}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${DEFOCARA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime goes inside every binary, so a module or test
# imports nothing but the system's own DLLs.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endforeach()

# Tests run under wine; the prefix lives in the build tree and is made and
# torn down around each test run (see the Makefile's test-windows).
find_program(DEFOCARA_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(DEFOCARA_WINE NAMES wine64 wine)
if(DEFOCARA_WINE)
  # Through scripts/wine-start, which starts a process again that wine
  # failed to start.
  set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe=d"
        WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
        ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-start ${DEFOCARA_WINE})
endif()
# Tests are listed when ctest runs, under the running wineserver, not at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
