# --- the program in console mode (included from tests/e2e/CMakeLists.txt) ---
if(TARGET velqa AND TARGET velqa-service)
    velqa_test(console_e2e_test
        SOURCES console_e2e_test.cpp
        LIBS velqa_test_program velqa_platform
        LABELS e2e)
    target_compile_definitions(console_e2e_test PRIVATE
        VELQA_BIN="$<TARGET_FILE:velqa>"
        VELQA_SERVICE_BIN="$<TARGET_FILE:velqa-service>")
    add_dependencies(console_e2e_test velqa velqa-service)

    # What real cards do: read-only logs, write-protected and nearly full cards, empty files,
    # a program started from another file system.
    velqa_test(card_e2e_test
        SOURCES card_e2e_test.cpp
        LIBS velqa_test_program velqa_platform
        LABELS e2e)
    target_compile_definitions(card_e2e_test PRIVATE
        VELQA_BIN="$<TARGET_FILE:velqa>"
        VELQA_SERVICE_BIN="$<TARGET_FILE:velqa-service>")
    add_dependencies(card_e2e_test velqa velqa-service)
endif()
if(TARGET velqa AND TARGET velqa-service)
    velqa_test(e2e_self_update_test
        SOURCES self_update_e2e_test.cpp
        LIBS velqa_test_program velqa_service_lib velqa_platform velqa_test_signing
        LABELS e2e)
    target_compile_definitions(e2e_self_update_test PRIVATE
        VELQA_BIN="$<TARGET_FILE:velqa>"
        VELQA_SERVICE_BIN="$<TARGET_FILE:velqa-service>")
    add_dependencies(e2e_self_update_test velqa velqa-service)
endif()
if(TARGET velqa)
    # The hostile server table: the program against a loopback service that misbehaves.
    velqa_test(hostile_server_test
        SOURCES hostile_server_test.cpp
        LIBS velqa_test_program velqa_account velqa_update velqa_texts velqa_res velqa_ui
             velqa_platform velqa_test_support velqa_test_signing PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
        LABELS e2e)
    target_compile_definitions(hostile_server_test PRIVATE VELQA_BIN="$<TARGET_FILE:velqa>")
    add_dependencies(hostile_server_test velqa)

    # SIGKILL at random moments of a run: the card stays whole and the next run completes.
    velqa_test(kill_test
        SOURCES kill_test.cpp
        LIBS velqa_test_program velqa_card velqa_platform velqa_test_support OpenSSL::Crypto
        LABELS e2e campaign)
    target_compile_definitions(kill_test PRIVATE VELQA_BIN="$<TARGET_FILE:velqa>")
    add_dependencies(kill_test velqa)

    velqa_test(interrupted_run_test
        SOURCES interrupted_run_test.cpp
        LIBS velqa_test_program velqa_test_support velqa_card
        LABELS e2e)
    target_compile_definitions(interrupted_run_test PRIVATE VELQA_BIN="$<TARGET_FILE:velqa>")
    add_dependencies(interrupted_run_test velqa)
endif()
if(TARGET velqa)
    # The console maps no window toolkit, and nothing of libproxy stays in the program.
    velqa_test(e2e_mapped_libraries_test
        SOURCES mapped_libraries_test.cpp
        LIBS velqa_test_program velqa_test_support
        LABELS e2e)
    target_compile_definitions(e2e_mapped_libraries_test PRIVATE VELQA_BIN="$<TARGET_FILE:velqa>")
    add_dependencies(e2e_mapped_libraries_test velqa)
endif()
# --- end the program in console mode ---
