# Installation and the Debian package (cpack -G DEB).
#
# Destinations are relative to the root of the package (the packaging prefix is "/").
# Everything of the program lives in one folder, /usr/lib/keyvio-utility (the place Debian's
# policy gives a program's private files; /opt is refused for packages): the program, the
# relaunch helper it starts after an update (found next to the program's real path) and the
# helper that puts the browser policies in place. /usr/bin/keyvio-utility links to the program.
# The menu entry and the icons, made from the program's logo at build time, go where the desktop
# looks.
set(KEYVIO_INSTALL_DIR "usr/lib/keyvio-utility")

add_executable(keyvio-make-icons ${PROJECT_SOURCE_DIR}/packaging/MakeIcons.cpp)
target_link_libraries(keyvio-make-icons PRIVATE keyvio_dialogs Qt6::Gui)
set(KEYVIO_ICON_SIZES 16 32 48 64 128 256)
set(KEYVIO_ICON_DIR ${PROJECT_BINARY_DIR}/icons)
set(KEYVIO_ICONS)
foreach(size ${KEYVIO_ICON_SIZES})
    list(APPEND KEYVIO_ICONS ${KEYVIO_ICON_DIR}/${size}x${size}/keyvio-utility.png)
endforeach()
add_custom_command(OUTPUT ${KEYVIO_ICONS}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
            $<TARGET_FILE:keyvio-make-icons> ${KEYVIO_ICON_DIR} ${KEYVIO_ICON_SIZES}
    DEPENDS keyvio-make-icons
    COMMENT "Making the icons from the logo")
add_custom_target(keyvio-icons ALL DEPENDS ${KEYVIO_ICONS})

# The Debian package's program (it does not update itself: the package manager does), the
# manual page and the portable archive.
include(${PROJECT_SOURCE_DIR}/cmake/Portable.cmake)
# The simulator is a development and test tool: it is not part of the user's package.
install(TARGETS keyvio-utility-packaged relaunch RUNTIME DESTINATION ${KEYVIO_INSTALL_DIR})
# Stripped as Debian strips (dh_strip): without the compilers' .comment notes either.
find_program(KEYVIO_OBJCOPY NAMES objcopy)
if(KEYVIO_OBJCOPY)
    install(CODE "
        foreach(f keyvio-utility relaunch)
            execute_process(COMMAND \"${KEYVIO_OBJCOPY}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KEYVIO_INSTALL_DIR}/\${f}\")
        endforeach()")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME keyvio-utility)
file(CREATE_LINK ../lib/keyvio-utility/keyvio-utility ${PROJECT_BINARY_DIR}/keyvio-utility-link
     SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/keyvio-utility-link DESTINATION usr/bin
        RENAME keyvio-utility)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/keyvio-utility.desktop
        DESTINATION usr/share/applications)
foreach(size ${KEYVIO_ICON_SIZES})
    install(FILES ${KEYVIO_ICON_DIR}/${size}x${size}/keyvio-utility.png
            DESTINATION usr/share/icons/hicolor/${size}x${size}/apps)
endforeach()
# A native package's changelog, compressed as Debian wants it (no name, no time stamp inside).
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(keyvio-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION usr/share/doc/keyvio-utility)

# Browser policies: a page of the card server reaches the program's loopback server only when
# the user allows it once or a policy does. The policies are written at build time from the
# program's own defaults (so the two cannot differ) and shipped under /usr/share; the maintainer
# scripts put them where the browsers read them through the browser-policies helper, only where
# they switch off no administrator's policy, and take away at removal exactly what they put in
# place: links for Chromium and Google Chrome (a package may not ship files in /etc/opt), and
# Firefox's single policies.json only where no other exists.
add_executable(keyvio-make-policies ${PROJECT_SOURCE_DIR}/packaging/MakePolicies.cpp)
target_link_libraries(keyvio-make-policies PRIVATE keyvio_controller keyvio_settings)
set(KEYVIO_POLICY_DIR ${PROJECT_BINARY_DIR}/policies)
set(KEYVIO_CHROMIUM_POLICY ${KEYVIO_POLICY_DIR}/keyvio-utility.json)
set(KEYVIO_FIREFOX_POLICY ${KEYVIO_POLICY_DIR}/policies.json)
add_custom_command(OUTPUT ${KEYVIO_CHROMIUM_POLICY} ${KEYVIO_FIREFOX_POLICY}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KEYVIO_POLICY_DIR}
    COMMAND $<TARGET_FILE:keyvio-make-policies> ${KEYVIO_CHROMIUM_POLICY} ${KEYVIO_FIREFOX_POLICY}
    DEPENDS keyvio-make-policies
    COMMENT "Writing the browser policies from the built-in server addresses")
add_custom_target(keyvio-policies ALL DEPENDS ${KEYVIO_CHROMIUM_POLICY} ${KEYVIO_FIREFOX_POLICY})
install(FILES ${KEYVIO_CHROMIUM_POLICY} DESTINATION usr/share/keyvio-utility/chromium)
install(FILES ${KEYVIO_FIREFOX_POLICY} DESTINATION usr/share/keyvio-utility/firefox)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/browser-policies.sh
        DESTINATION ${KEYVIO_INSTALL_DIR} RENAME browser-policies)
set(KEYVIO_DEB_CONTROL_DIR ${PROJECT_BINARY_DIR}/deb-control)
file(REMOVE ${KEYVIO_DEB_CONTROL_DIR}/conffiles)
file(COPY ${PROJECT_SOURCE_DIR}/packaging/preinst ${PROJECT_SOURCE_DIR}/packaging/postinst
          ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm
     DESTINATION ${KEYVIO_DEB_CONTROL_DIR}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                      WORLD_EXECUTE)
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KEYVIO_DEB_CONTROL_DIR}/preinst
     ${KEYVIO_DEB_CONTROL_DIR}/postinst ${KEYVIO_DEB_CONTROL_DIR}/prerm
     ${KEYVIO_DEB_CONTROL_DIR}/postrm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyvio-utility)
set(CPACK_PACKAGE_VENDOR "Keyvio")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Keyvio Utility developers <utility@keyvio.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "companion program for the Keyvio smart card")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The Keyvio Utility sits beside a PC/SC card reader and a web browser:\n it identifies the inserted Keyvio card, opens a session with the card\n server, opens the server's card-manager page and carries out what the\n page asks.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "vsmartcard-vpcd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
