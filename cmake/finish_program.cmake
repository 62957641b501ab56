# Runs at install time for one installed program (velqa_install_program in package.cmake):
# VELQA_PROGRAM is stripped, its debug information kept as VELQA_DEBUG_DIR/NAME.debug and
# named by a debug link, and then it is signed. Signing comes last: it covers the bytes as
# they go out.
get_filename_component(name "${VELQA_PROGRAM}" NAME)
if(VELQA_SPLIT_DEBUG)
    file(MAKE_DIRECTORY "${VELQA_DEBUG_DIR}")
    set(debug "${VELQA_DEBUG_DIR}/${name}.debug")
    message(STATUS "Stripping ${name}; debug information in ${debug}")
    execute_process(COMMAND "${VELQA_OBJCOPY}" --only-keep-debug "${VELQA_PROGRAM}" "${debug}"
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${VELQA_STRIP}" --strip-all "${VELQA_PROGRAM}"
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${VELQA_OBJCOPY}" "--add-gnu-debuglink=${debug}" "${VELQA_PROGRAM}"
        COMMAND_ERROR_IS_FATAL ANY)
endif()
if(VELQA_SIGN_WITH)
    message(STATUS "Signing ${name} with ${VELQA_SIGN_CERT}")
    if(VELQA_WINDOWS)
        file(REMOVE "${VELQA_PROGRAM}.signing")
        execute_process(COMMAND "${VELQA_SIGN_WITH}" sign -h sha256 -certs "${VELQA_SIGN_CERT}"
            -key "${VELQA_SIGN_KEY}" -n velqa -in "${VELQA_PROGRAM}" -out "${VELQA_PROGRAM}.signing"
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
        file(RENAME "${VELQA_PROGRAM}.signing" "${VELQA_PROGRAM}")
    else()
        execute_process(COMMAND "${VELQA_SIGN_WITH}" sign-client "${VELQA_SIGN_KEY}"
            "${VELQA_SIGN_CERT}" "${VELQA_PROGRAM}" "${VELQA_PROGRAM}"
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
endif()
