# Cross-builds duostack.exe for Windows x64 with Debian's mingw-w64 (posix
# threads), and runs what the build runs (test discovery, ctest) under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and packages from the mingw tree only: the host's /usr/include
# holds glibc's headers, which must never reach this compiler.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries the build uses (the debug adapter's JSON, the
# native tier's assembler) come from the host, each through a directory that
# holds that library alone.
set(duostack_cross_include ${CMAKE_BINARY_DIR}/cross-include)
foreach(library nlohmann xbyak)
  if(EXISTS /usr/include/${library} AND NOT EXISTS ${duostack_cross_include}/${library})
    file(MAKE_DIRECTORY ${duostack_cross_include})
    file(CREATE_LINK /usr/include/${library} ${duostack_cross_include}/${library} SYMBOLIC)
  endif()
endforeach()
# GCC 12 at -O2 sees a false overlap in std::string's inlined copies
# (-Wrestrict), which the project's -Werror would make fatal.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${duostack_cross_include} -Wno-restrict")

# The C and C++ runtimes and winpthread linked in: duostack.exe runs alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# A wine prefix of the build's own, so a clean build starts a clean wine.
# Through env(1), which becomes wine: under `cmake -E env` about one start
# in a thousand ended at once, with no output.
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all /usr/bin/wine)
