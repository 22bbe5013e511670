# What an installation holds, and the Debian package made of it (cpack -G DEB in the build
# directory, or scripts/build-package.sh). The package's maintainer scripts lay out the rest of
# the installation with scripts/install-layout.sh and scripts/install-pattern-db.sh, which it
# ships, so a package and an installation from source are laid out by the same code.
include(GNUInstallDirs)

set(TORVELUND_ROOT /opt/brannok/torvelund)

# The program, linked from the search path the package owns.
install(TARGETS torvelund RUNTIME DESTINATION ${TORVELUND_ROOT}/bin)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ${TORVELUND_ROOT}/bin/torvelund ${CMAKE_BINARY_DIR}/packaging/torvelund SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/torvelund DESTINATION /usr/bin)

# The layout scripts with what they install: the encryption tool, the vendor's starter
# signatures, YARA rules, pattern list, passphrase and block-list zones.
install(PROGRAMS scripts/install-layout.sh scripts/install-pattern-db.sh
  DESTINATION ${TORVELUND_ROOT}/libexec)
install(TARGETS torvelund-encrypt-db RUNTIME DESTINATION ${TORVELUND_ROOT}/libexec)
install(DIRECTORY share/db share/db2 share/hooks share/monitor share/rbl share/vendor share/yara
        DESTINATION ${TORVELUND_ROOT}/share USE_SOURCE_PERMISSIONS)

# Every service of share/systemd, the daily cron entry, the rotation of the plain log files, the
# manual page and the completion scripts where each shell looks for a package's.
file(GLOB TORVELUND_UNIT_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/share/systemd/*.service)
file(GLOB TORVELUND_TIMER_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/share/systemd/*.timer)
install(FILES ${TORVELUND_UNIT_FILES} ${TORVELUND_TIMER_FILES} DESTINATION /lib/systemd/system)
install(FILES share/cron/torvelund DESTINATION /etc/cron.d)
install(FILES share/logrotate/torvelund DESTINATION /etc/logrotate.d)
install(FILES ${TORVELUND_DOCS_DIR}/torvelund.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TORVELUND_DOCS_DIR}/torvelund.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME torvelund)
install(FILES ${TORVELUND_DOCS_DIR}/_torvelund
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TORVELUND_DOCS_DIR}/torvelund.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The maintainer scripts, told which units to enable: the services and the timers, but not a
# service that its timer starts.
set(TORVELUND_UNITS "")
foreach(unit_file IN LISTS TORVELUND_UNIT_FILES TORVELUND_TIMER_FILES)
  get_filename_component(unit ${unit_file} NAME)
  get_filename_component(unit_base ${unit_file} NAME_WE)
  if(unit MATCHES "\\.service$" AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/share/systemd/${unit_base}.timer)
    continue()
  endif()
  string(APPEND TORVELUND_UNITS " ${unit}")
endforeach()
string(STRIP "${TORVELUND_UNITS}" TORVELUND_UNITS)
foreach(script preinst postinst prerm postrm)
  configure_file(packaging/deb/${script}.in ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE)
endforeach()
# The administrator's once installed: dpkg keeps their changes on upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
  "/etc/cron.d/torvelund\n/etc/logrotate.d/torvelund\n")

# The packages the program runs (the runtime list of scripts/install-deps.sh) and, found by
# dpkg-shlibdeps, the libraries it links.
file(STRINGS scripts/install-deps.sh runtime_line REGEX "^runtime=\\(")
string(REGEX REPLACE "^runtime=\\(([^)]*)\\).*" "\\1" runtime_packages "${runtime_line}")
string(STRIP "${runtime_packages}" runtime_packages)
string(REGEX REPLACE "[ \t]+" ", " runtime_packages "${runtime_packages}")

set(TORVELUND_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvelund)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "torvelund developers <dev@torvelund.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "malware scanner for Linux web-hosting servers")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "torvelund scans the web directories of a cPanel, Plesk or DirectAdmin server\n"
  "with ClamAV and a second, pattern-based engine, keeps JSON reports,\n"
  "quarantines and restores files, mails reports and runs a daily scheduled scan.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TORVELUND_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${runtime_packages}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, default-mta | mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/preinst ${CMAKE_BINARY_DIR}/packaging/postinst
  ${CMAKE_BINARY_DIR}/packaging/prerm ${CMAKE_BINARY_DIR}/packaging/postrm
  ${CMAKE_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
