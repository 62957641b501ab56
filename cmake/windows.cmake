# The Windows build (included from the top-level CMakeLists.txt when cross-compiling with
# cmake/mingw-w64-x86_64.cmake; scripts/build-windows drives it): one static velqa.exe that
# imports only Windows' own DLLs, and the unit tests that run under wine. The reference
# service, the benchmarks, the fuzz targets and the wxWidgets backend are Linux-only.

# Programs link the C and C++ runtime and winpthreads in: without -static a program with
# threads needs three MinGW DLLs beside it (and under wine exits silently with code 53).
add_link_options(-static)
# The test build (scripts/build-windows) keeps line tables only: enough for a backtrace under
# wine, and a third faster to compile and link than full debug information. scripts/release
# builds the Release configuration.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
find_package(Threads REQUIRED)
# velqa.exe's resources (app/velqa.rc.in) go through windres.
enable_language(RC)
# Windows 10 and later; the Windows headers without their min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# libcurl from Debian's curl source package, built by scripts/build-windows (static, Schannel).
set(VELQA_CURL_PREFIX "" CACHE PATH "Install prefix of the Windows libcurl")
find_package(CURL REQUIRED CONFIG PATHS ${VELQA_CURL_PREFIX} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
# The folders link libcurl as PkgConfig::CURL, the name the Linux build gets from pkg-config.
add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_link_libraries(PkgConfig::CURL INTERFACE CURL::libcurl)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)

# GoogleTest from Debian's sources (package googletest), built once in this build folder.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
enable_testing()

set(VELQA_WX OFF CACHE BOOL "" FORCE)
include_directories(${CMAKE_SOURCE_DIR})

add_subdirectory(platform)
add_subdirectory(ui)
add_subdirectory(res)
add_subdirectory(net)
add_subdirectory(card)
add_subdirectory(texts)
add_subdirectory(channel)
add_subdirectory(logs)
add_subdirectory(update)
add_subdirectory(wifi)
add_subdirectory(account)
add_subdirectory(app)
include(tests/windows.cmake)
include(cmake/package.cmake)
