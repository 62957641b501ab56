# --- velqa.exe under wine (included from tests/e2e/CMakeLists.txt) ---
# scripts/test builds velqa.exe (scripts/build-windows) and names its build folder here; the
# test then updates a card mapped as drive D: of that folder's wine prefix.
set(VELQA_WINDOWS_BUILD_DIR "" CACHE PATH
    "Windows build folder whose velqa.exe the end-to-end test runs under wine (empty: no test)")
if(VELQA_WINDOWS_BUILD_DIR AND TARGET velqa-service AND TARGET velqa)
    # Reads velqa.exe's import table.
    find_program(VELQA_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
    add_executable(windows_e2e_test windows_e2e_test.cpp)
    target_link_libraries(windows_e2e_test PRIVATE velqa_test_program velqa_platform
        GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(windows_e2e_test PRIVATE
        VELQA_WINDOWS_EXE="${VELQA_WINDOWS_BUILD_DIR}/app/velqa.exe"
        VELQA_WINEPREFIX="${VELQA_WINDOWS_BUILD_DIR}/wine"
        VELQA_WINE64="${PROJECT_SOURCE_DIR}/cmake/wine64.sh"
        VELQA_SERVICE_BIN="$<TARGET_FILE:velqa-service>"
        VELQA_LINUX_BIN="$<TARGET_FILE:velqa>"
        VELQA_WINDOW_DRIVER="${VELQA_WINDOWS_BUILD_DIR}/win_velqa_window_driver.exe"
        VELQA_MARKER_DLL="${VELQA_WINDOWS_BUILD_DIR}/velqa_marker.dll"
        VELQA_MINGW_OBJDUMP="${VELQA_MINGW_OBJDUMP}"
        VELQA_WINDOWS_DESKTOP="${PROJECT_SOURCE_DIR}/tests/windows_desktop.sh"
        VELQA_ARTIFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}/artifacts")
    add_dependencies(windows_e2e_test velqa-service velqa)
    gtest_discover_tests(windows_e2e_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    # The prefix's drive D: is one for all: one such test at a time. The test of velqa.exe's
    # windows draws wine's virtual desktop on the display, which the display's tests hold.
    velqa_test_properties(windows_e2e_test e2e wine LOCK velqa_wine
        DISPLAY_TESTS "^WindowsProgram\\.WindowsRun")
endif()
# --- end velqa.exe under wine ---
