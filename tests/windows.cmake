# The unit tests of the Windows build (included from cmake/windows.cmake): the Windows
# implementations of the platform seams (tests/platform/win) and the tests of the layers
# above that need nothing of POSIX. ctest runs each test program under wine64 in the wine
# prefix of the build folder, which the fixture below makes on first use. Every test here is
# labelled wine, unit or gui besides (see tests/CMakeLists.txt), and its program's name.

set(VELQA_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "Wine prefix the Windows tests run in")
set(VELQA_WINE_ENVIRONMENT
    "WINEPREFIX=${VELQA_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
get_filename_component(VELQA_WINE_BIN ${VELQA_WINE64} DIRECTORY)

add_test(NAME win_prefix COMMAND ${CMAKE_COMMAND} -DWINE64=${VELQA_WINE_LAUNCHER}
    -DWINEPREFIX=${VELQA_WINEPREFIX} -P ${CMAKE_CURRENT_LIST_DIR}/windows_prefix.cmake)
set_tests_properties(win_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300 LABELS wine)

# velqa_windows_test(name SOURCES ... LIBS ... [ENVIRONMENT ...]): one test program, run
# whole under wine as one ctest test (starting wine per test case would cost more than the
# tests).
function(velqa_windows_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    # The test sources are glue around the layers under test: unoptimised, they build in
    # half the time.
    target_compile_options(${name} PRIVATE -O0)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    # As in the Linux build (tests/CMakeLists.txt): the client's version.
    target_compile_definitions(${name} PRIVATE VELQA_CLIENT_VERSION="${VELQA_CLIENT_VERSION}"
        VELQA_VERSION_TEXT="${VELQA_VERSION_TEXT}")
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
        LABELS "${name};wine;unit" ENVIRONMENT "${VELQA_WINE_ENVIRONMENT}")
endfunction()

set(T ${PROJECT_SOURCE_DIR}/tests)

# The seams' Windows implementations.
velqa_windows_test(win_platform_files_test
    SOURCES ${T}/platform/win/files_test.cpp LIBS velqa_platform)
velqa_windows_test(win_platform_seal_test
    SOURCES ${T}/platform/win/seal_test.cpp LIBS velqa_platform velqa_card)
velqa_windows_test(win_program_test
    SOURCES ${T}/platform/win/program_test.cpp LIBS velqa_platform velqa_update shell32)
velqa_windows_test(platform_md5_test SOURCES ${T}/platform/md5_test.cpp LIBS velqa_platform)
velqa_windows_test(platform_file_names_test
    SOURCES ${T}/platform/file_names_test.cpp LIBS velqa_platform)
# GetUserDefaultUILanguage follows wine's locale.
foreach(lang "ja_JP.UTF-8;0411" "en_US.UTF-8;0409")
    list(GET lang 0 locale)
    list(GET lang 1 id)
    add_test(NAME win_ui_language_${id} COMMAND win_program_test --gtest_brief=1
        --gtest_filter=WindowsProgram.UserInterfaceLanguageIsTheDesktops)
    set_tests_properties(win_ui_language_${id} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
        LABELS "win_program_test;wine;unit"
        ENVIRONMENT "${VELQA_WINE_ENVIRONMENT};LC_ALL=${locale};VELQA_EXPECTED_UI_LANGUAGE=${id}")
endforeach()

# The layers above: the Linux tests that need nothing of POSIX, under the same names.
velqa_windows_test(texts_test SOURCES ${T}/texts/texts_test.cpp LIBS velqa_texts velqa_platform)
velqa_windows_test(card_test
    SOURCES ${T}/card/settings_test.cpp ${T}/card/wifi_settings_test.cpp LIBS velqa_card)
velqa_windows_test(channel_test
    SOURCES ${T}/channel/status_channel_test.cpp LIBS velqa_channel velqa_texts velqa_ui)
velqa_windows_test(res_dialogs_test
    SOURCES ${T}/res/dialogs_test.cpp ${T}/res/main_dialog_test.cpp
    LIBS velqa_res velqa_texts velqa_ui)
# The RTF reader decodes code pages through MultiByteToWideChar here.
velqa_windows_test(ui_rtf_text_test SOURCES ${T}/ui/rtf_text_test.cpp LIBS velqa_ui)
velqa_windows_test(ui_window_layer_test
    SOURCES ${T}/ui/window_layer_test.cpp LIBS velqa_ui velqa_channel velqa_texts)
velqa_windows_test(update_record_compare_test
    SOURCES ${T}/update/record_compare_test.cpp LIBS velqa_update)
# The update request's body: the Windows client's, byte for byte.
velqa_windows_test(update_request_body_test
    SOURCES ${T}/update/update_request_body_test.cpp LIBS velqa_update velqa_texts velqa_ui)
velqa_windows_test(update_program_system_test
    SOURCES ${T}/update/program_system_test.cpp LIBS velqa_update)
velqa_windows_test(update_client_version_test
    SOURCES ${T}/update/client_version_test.cpp LIBS velqa_update)
velqa_windows_test(wifi_dialog_test
    SOURCES ${T}/wifi/wifi_settings_dialog_test.cpp LIBS velqa_wifi velqa_channel)

# Authenticode: a small program signed by the publisher, by a certificate it issued, by a
# stranger, with SHA-1, and tampered with (osslsigncode and openssl on the build machine).
add_executable(win_signature_sample ${T}/platform/win/signature_sample.cpp)
set(VELQA_SIGNED_SAMPLES ${CMAKE_BINARY_DIR}/signed-samples)
add_custom_command(OUTPUT ${VELQA_SIGNED_SAMPLES}/signed.exe
    COMMAND ${T}/platform/win/make_signed_samples.sh $<TARGET_FILE:win_signature_sample>
        ${VELQA_SIGNED_SAMPLES}
    DEPENDS win_signature_sample ${T}/platform/win/make_signed_samples.sh
    COMMENT "Signing the Authenticode samples")
add_custom_target(win_signed_samples DEPENDS ${VELQA_SIGNED_SAMPLES}/signed.exe)
velqa_windows_test(win_code_signature_test
    SOURCES ${T}/platform/win/code_signature_test.cpp LIBS velqa_platform)
add_dependencies(win_code_signature_test win_signed_samples)
target_compile_definitions(win_code_signature_test PRIVATE
    VELQA_SIGNED_SAMPLES="${VELQA_SIGNED_SAMPLES}")

# Windows' proxy sources: their order, proxy lists, the WinHttpSettings value.
velqa_windows_test(win_proxy_settings_test
    SOURCES ${T}/platform/win/proxy_settings_test.cpp LIBS velqa_platform)

# The Win32 backend of the window layer: every dialog of res/ from its template. It needs a
# display: scripts/test runs it in a virtual desktop of wine under Xvfb.
add_executable(win_ui_dialogs_test ${T}/ui/win32/dialog_geometry_test.cpp)
target_link_libraries(win_ui_dialogs_test PRIVATE velqa_ui_win32 velqa_res velqa_texts
    GTest::gtest GTest::gtest_main Threads::Threads)
add_test(NAME win_ui_dialogs_test COMMAND ${CMAKE_CURRENT_LIST_DIR}/windows_desktop.sh
    ${VELQA_WINE_LAUNCHER} $<TARGET_FILE:win_ui_dialogs_test>)
set_tests_properties(win_ui_dialogs_test PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
    SKIP_RETURN_CODE 77 LABELS "win_ui_dialogs_test;wine;gui"
    ENVIRONMENT "${VELQA_WINE_ENVIRONMENT}")

# velqa.exe's windows end to end: the program that drives them inside wine's virtual desktop.
# The Linux end-to-end test (tests/e2e/windows_e2e_test.cpp) prepares the card and the service
# and runs it through windows_desktop.sh.
add_executable(win_velqa_window_driver ${T}/e2e/win32/velqa_window_driver.cpp)
# A DLL that leaves "<its path>.loaded" where it is loaded: planted beside velqa.exe under the
# names of the DLLs it uses, it must never be loaded (tests/e2e/windows_e2e_test.cpp).
add_library(velqa_marker_dll SHARED ${T}/e2e/win32/marker_dll.c)
set_target_properties(velqa_marker_dll PROPERTIES PREFIX "" OUTPUT_NAME velqa_marker)
target_link_libraries(win_velqa_window_driver PRIVATE velqa_res velqa_ui
    GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(win_velqa_window_driver PRIVATE VELQA_VERSION_TEXT="${VELQA_VERSION_TEXT}")
