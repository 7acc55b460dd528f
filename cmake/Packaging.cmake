# Installation (cmake --install) and the Debian package (cpack -G DEB).
# Every destination is relative to the prefix, so that `cmake --install
# --prefix P` puts everything under P; only a tree configured for /usr (the
# package's, -DCMAKE_INSTALL_PREFIX=/usr) puts the configuration in /etc, as
# Debian does.
include(GNUInstallDirs)

if(TARGET vornake)
  install(TARGETS vornake RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET vornakectl)
  install(TARGETS vornakectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

configure_file(${CMAKE_SOURCE_DIR}/packaging/vornake.service.in ${CMAKE_BINARY_DIR}/packaging/vornake.service @ONLY)
set(VORNAKE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING "Where the systemd unit is installed (below the prefix)")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(vornake_config_dir "/etc/vornake")
else()
  set(vornake_config_dir "${CMAKE_INSTALL_SYSCONFDIR}/vornake")
endif()
install(FILES ${CMAKE_BINARY_DIR}/packaging/vornake.service DESTINATION ${VORNAKE_SYSTEMD_UNITDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vornake.yaml DESTINATION ${vornake_config_dir})
install(FILES ${CMAKE_SOURCE_DIR}/docs/operations.md ${CMAKE_SOURCE_DIR}/docs/cli.md ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The web UI, when scripts/build-ui has built it into this tree (scripts/test
# does, before packaging). It is looked for at install time, so a tree
# configured before the UI was built still packages it, and a tree without
# Node.js still configures and packages the service alone.
install(DIRECTORY ${CMAKE_BINARY_DIR}/ui/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vornake/ui OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornake)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Self-hosted firmware build service")
set(CPACK_PACKAGE_CONTACT "vornake maintainers <vornake@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, adduser")
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${CMAKE_BINARY_DIR}/packaging/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
