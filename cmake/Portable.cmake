# The self-update forms of the program and the portable archive (cpack -G TGZ).
#
# The Debian package's program is the same objects as keyvio-utility linked with update values
# that turn self-update off: the package manager installs and replaces it, and its folder is
# root's. The portable archive holds the program folder the user unpacks into a folder of their
# own, where the program updates itself:
#     keyvio-utility-<version>-Linux/install.sh
#     keyvio-utility-<version>-Linux/keyvio-utility/{keyvio-utility,relaunch,uninstall.sh,
#                                                     keyvio-utility.1,
#                                                     keyvio-utility.desktop,icons/...}
# Everything else the project installs belongs to the Debian package (CPack component
# "Unspecified"); the portable archive takes only the component "portable".
keyvio_update_site(keyvio_update_site_packaged OFF OBJECT)
add_executable(keyvio-utility-packaged $<TARGET_OBJECTS:keyvio_app_main>
                                       $<TARGET_OBJECTS:keyvio_update_site_packaged>)
target_link_libraries(keyvio-utility-packaged PRIVATE keyvio_app)
set_target_properties(keyvio-utility-packaged PROPERTIES OUTPUT_NAME keyvio-utility
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/packaged)

# The manual page: compressed in the Debian package, as it is in the portable folder plain.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/keyvio-utility.1.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/keyvio-utility.1
            > ${PROJECT_BINARY_DIR}/keyvio-utility.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/keyvio-utility.1)
add_custom_target(keyvio-manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/keyvio-utility.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/keyvio-utility.1.gz DESTINATION usr/share/man/man1)

set(KEYVIO_PORTABLE_DIR keyvio-utility)
install(TARGETS keyvio-utility relaunch RUNTIME DESTINATION ${KEYVIO_PORTABLE_DIR}
        COMPONENT portable EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/keyvio-utility.1
              ${PROJECT_SOURCE_DIR}/packaging/keyvio-utility.desktop
        DESTINATION ${KEYVIO_PORTABLE_DIR} COMPONENT portable EXCLUDE_FROM_ALL)
foreach(size ${KEYVIO_ICON_SIZES})
    install(FILES ${KEYVIO_ICON_DIR}/${size}x${size}/keyvio-utility.png
            DESTINATION ${KEYVIO_PORTABLE_DIR}/icons/${size}x${size}
            COMPONENT portable EXCLUDE_FROM_ALL)
endforeach()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/install-portable.sh DESTINATION .
        RENAME install.sh COMPONENT portable EXCLUDE_FROM_ALL)
# uninstall.sh lives in the program folder, so it is there for as long as the program is.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/uninstall-portable.sh
        DESTINATION ${KEYVIO_PORTABLE_DIR} RENAME uninstall.sh COMPONENT portable EXCLUDE_FROM_ALL)

# cpack -G DEB packs the Debian package's component, cpack -G TGZ the portable one.
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackForms.cmake.in
               ${PROJECT_BINARY_DIR}/CPackForms.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackForms.cmake)
