# --- the main window and the program on the display (included from tests/e2e/CMakeLists.txt) ---
# These tests draw on the display that scripts/test starts (they skip without DISPLAY) and
# press real keys, so they hold the resource lock velqa_display like every test that uses it.
# Screenshots go to artifacts/ in this build folder.
pkg_check_modules(XCB IMPORTED_TARGET xcb)
if(TARGET velqa_ui_wx AND TARGET velqa AND TARGET velqa-service AND XCB_FOUND)
    add_executable(e2e_program_gui_test
        program_gui_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/x_display.cpp)
    target_link_libraries(e2e_program_gui_test PRIVATE velqa_test_program velqa_res PkgConfig::XCB
        GTest::gtest velqa_test_main Threads::Threads)
    target_compile_definitions(e2e_program_gui_test PRIVATE
        VELQA_BIN="$<TARGET_FILE:velqa>"
        VELQA_SERVICE_BIN="$<TARGET_FILE:velqa-service>"
        VELQA_ARTIFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}/artifacts")
    add_dependencies(e2e_program_gui_test velqa velqa-service)
    gtest_discover_tests(e2e_program_gui_test DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 RESOURCE_LOCK velqa_display)
    velqa_test_properties(e2e_program_gui_test e2e gui)
endif()
if(TARGET velqa_ui_wx)
    add_executable(e2e_main_window_gui_test main_window_gui_test.cpp)
    target_link_libraries(e2e_main_window_gui_test PRIVATE velqa_test_process velqa_test_wx velqa_app velqa_account
        velqa_update velqa_service_lib velqa_net OpenSSL::Crypto
        GTest::gtest velqa_test_main Threads::Threads)
    target_compile_definitions(e2e_main_window_gui_test PRIVATE
        VELQA_ARTIFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}/artifacts")
    gtest_discover_tests(e2e_main_window_gui_test DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 RESOURCE_LOCK velqa_display)
    velqa_test_properties(e2e_main_window_gui_test e2e gui)
endif()
# --- end the main window and the program on the display ---
