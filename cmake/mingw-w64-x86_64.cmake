# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads variant of
# g++, so that std::thread and std::mutex work). Programs built with it run under wine64,
# which CMake uses to run them (test discovery, ctest).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELQA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELQA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELQA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELQA_MINGW_TRIPLE}-windres)
# The binutils of the same triple (the "-posix" compiler names hide the prefix from CMake).
set(CMAKE_OBJCOPY ${VELQA_MINGW_TRIPLE}-objcopy)
set(CMAKE_STRIP ${VELQA_MINGW_TRIPLE}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${VELQA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps wine64 off PATH. Programs run through wine64.sh beside this file, which gives
# wine a fixed address-space layout (it says why).
find_program(VELQA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
set(VELQA_WINE_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/wine64.sh)
if(VELQA_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELQA_WINE_LAUNCHER})
endif()
