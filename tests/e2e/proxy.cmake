# --- the program behind a proxy (included from tests/e2e/CMakeLists.txt) ---
if(TARGET velqa AND TARGET velqa-service)
    velqa_test(proxy_e2e_test
        SOURCES proxy_e2e_test.cpp
        LIBS velqa_test_program velqa_test_support velqa_platform
        LABELS e2e)
    target_compile_definitions(proxy_e2e_test PRIVATE
        VELQA_BIN="$<TARGET_FILE:velqa>"
        VELQA_SERVICE_BIN="$<TARGET_FILE:velqa-service>")
    add_dependencies(proxy_e2e_test velqa velqa-service)
endif()
# --- end the program behind a proxy ---
