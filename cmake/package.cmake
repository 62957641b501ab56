# Installing and packaging the programs (included last from the top-level CMakeLists.txt and
# from cmake/windows.cmake): install() rules and CPack. scripts/release drives it for both
# systems: on Linux a Debian package of velqa and velqa-service, on Windows a .zip of
# velqa.exe with a sample velqa.ini and the note on the publisher's certificate.
#
#   VELQA_SPLIT_DEBUG=ON     (top-level option) the installed programs are stripped; their
#                            debug information goes to VELQA_DEBUG_DIR as NAME.debug, named by
#                            a debug link (and the build id that the linker gives every
#                            Linux program)
#   VELQA_SIGN_KEY/CERT      PEM key and certificate (chain) that sign the installed velqa
#                            after stripping: an appended signature (velqa-service
#                            sign-client) on Linux, Authenticode (osslsigncode) on Windows

set(VELQA_DEBUG_DIR "${CMAKE_BINARY_DIR}/debug" CACHE PATH
    "Where installed programs' debug information goes (VELQA_SPLIT_DEBUG)")
set(VELQA_SIGN_KEY "" CACHE FILEPATH "PEM private key that signs the installed velqa")
set(VELQA_SIGN_CERT "" CACHE FILEPATH "PEM certificate (chain) of VELQA_SIGN_KEY")
set(VELQA_PACKAGE_MAINTAINER "VELQA maintainers <maintainers@velqa.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

include(GNUInstallDirs)

# velqa_install_program(TARGET [SIGN]): installs the program TARGET, then strips it and signs
# it in place as the options above say.
function(velqa_install_program target)
    cmake_parse_arguments(P "SIGN" "" "" ${ARGN})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(sign_with "")
    if(P_SIGN AND VELQA_SIGN_KEY)
        if(WIN32)
            find_program(VELQA_OSSLSIGNCODE osslsigncode REQUIRED)
            set(sign_with "${VELQA_OSSLSIGNCODE}")
        else()
            set(sign_with "$<TARGET_FILE:velqa-service>")
        endif()
    endif()
    if(NOT VELQA_SPLIT_DEBUG AND NOT sign_with)
        return()
    endif()
    install(CODE "
        set(VELQA_PROGRAM \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
        set(VELQA_SPLIT_DEBUG \"${VELQA_SPLIT_DEBUG}\")
        set(VELQA_DEBUG_DIR \"${VELQA_DEBUG_DIR}\")
        set(VELQA_OBJCOPY \"${CMAKE_OBJCOPY}\")
        set(VELQA_STRIP \"${CMAKE_STRIP}\")
        set(VELQA_WINDOWS \"${WIN32}\")
        set(VELQA_SIGN_WITH \"${sign_with}\")
        set(VELQA_SIGN_KEY \"${VELQA_SIGN_KEY}\")
        set(VELQA_SIGN_CERT \"${VELQA_SIGN_CERT}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/finish_program.cmake\")")
endfunction()

# The packages' version: the client's, x.y.z.
set(VELQA_PACKAGE_VERSION ${VELQA_VERSION_TEXT})
set(CPACK_PACKAGE_NAME velqa)
set(CPACK_PACKAGE_VENDOR "VELQA")
set(CPACK_PACKAGE_VERSION ${VELQA_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps the software on the SD card of the VELQA handheld device up to date")
set(CPACK_PACKAGE_CONTACT "${VELQA_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES OFF)  # stripped (and signed) by the rules above, not after signing
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
    # velqa.exe at the top of the archive, as it goes onto the card.
    set(CMAKE_INSTALL_BINDIR .)
    velqa_install_program(velqa SIGN)
    install(FILES ${PROJECT_SOURCE_DIR}/package/velqa.ini ${PROJECT_SOURCE_DIR}/package/PUBLISHER.txt
            DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "velqa-${VELQA_PACKAGE_VERSION}-windows")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    velqa_install_program(velqa SIGN)
    velqa_install_program(velqa-service)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/service/README.md
            DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.service.md)
    install(FILES ${PROJECT_SOURCE_DIR}/package/velqa.ini ${PROJECT_SOURCE_DIR}/package/PUBLISHER.txt
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velqa.invalid/")
    # The shared libraries the programs link, found by dpkg-shlibdeps; libproxy's plugins are
    # loaded at run time (GNOME's settings, PAC scripts), so they are recommended by name.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Loaded at run time, so dpkg-shlibdeps cannot see them: libproxy (by name, in the proxy
    # helper process) and wxWidgets (by the window module the program carries), declared here.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libproxy1v5, libwxgtk3.2-1, libwxbase3.2-1")
    # The Japanese window needs a font with Japanese glyphs, which a desktop without Japanese
    # set up lacks: IPA Gothic (3.5 MB, the JIS X 0208 and 0213 sets, the font the tests draw
    # the Japanese windows with, and the one fontconfig gives GTK for Japanese once it is
    # installed), or a CJK font the machine already has.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
        "libproxy1-plugin-gsettings, libproxy1-plugin-webkit, ca-certificates, fonts-ipafont-gothic | fonts-noto-cjk | fonts-vlgothic")
    set(CPACK_PACKAGE_DESCRIPTION
        "velqa updates the card from the maker's update service, in a window or in the
console (velqa b). velqa-service is the reference update service.")
endif()
include(CPack)
