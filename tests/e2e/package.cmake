# --- the Debian package (included from tests/e2e/CMakeLists.txt) ---
# Packs this build folder, installs the package on the machine with apt-get and runs the
# installed velqa against the installed velqa-service; removes the package afterwards.
if(TARGET velqa AND TARGET velqa-service)
    add_test(NAME package_e2e_test
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(package_e2e_test PROPERTIES LABELS "e2e;package_e2e_test"
        TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK velqa_package
        ENVIRONMENT "${VELQA_TEST_ENVIRONMENT}")
endif()
# --- end the Debian package ---
