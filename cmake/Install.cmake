# Installing: the programs with their placeholder bitmap and a sample settings file in one
# program folder, /opt/kestrelon, root's; the service that runs PadBridge headless, and the
# update service and timer that replace it with a signed newer version; the desktop entries;
# the package's documents; and the Debian package of all that
# (`cpack --config <build>/CPackConfig.cmake`). What the programs write lives elsewhere, in
# the data folder the service and the desktop entries name with KESTRELON_DATA
# (/var/lib/kestrelon), which the package's postinst makes.
#
# The destinations are absolute: the units and the desktop entries name the programs there,
# and the hosts have /opt/kestrelon/rcptbridge registered. `cmake --install <build>` as root
# installs onto the system (without the account, the data folder and the settings file the
# package's scripts make: see packaging/debian/postinst); DESTDIR=<stage> puts the same tree
# below a stage.

# A umask of 077 at install or packaging time must not make the folders private.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_kestrelon_program_dir /opt/kestrelon)
set(_kestrelon_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(_kestrelon_doc_dir /usr/share/doc/kestrelon-bridge)

# The package's Maintainer field, and the contact in its copyright file and changelog.
set(KESTRELON_MAINTAINER "Kestrelon bridge maintainers <bridge-maintainers@kestrelon.example>"
  CACHE STRING "Maintainer of the Debian package: Name <address>")
if(NOT KESTRELON_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$"
   OR KESTRELON_MAINTAINER MATCHES "@localhost")
  message(FATAL_ERROR "KESTRELON_MAINTAINER must be \"Name <user@domain>\" with a domain mail "
    "can reach, not \"${KESTRELON_MAINTAINER}\"")
endif()

set(_kestrelon_programs padbridge rcptbridge)
# SwUpdate goes into the folder wherever this tree builds it.
if(TARGET swupdate)
  list(APPEND _kestrelon_programs swupdate)
endif()
install(TARGETS ${_kestrelon_programs} RUNTIME DESTINATION ${_kestrelon_program_dir})
# What packaging needs built, without the tests and tools of a full build.
add_custom_target(kestrelon_installed_programs)
add_dependencies(kestrelon_installed_programs ${_kestrelon_programs})

install(FILES ${CMAKE_SOURCE_DIR}/padbridge/NOSIG.BMP DESTINATION ${_kestrelon_program_dir})
# Never QLMARK.INI itself: that file is the operator's, and the package must not replace it
# on an upgrade. The package's postinst makes QLMARK.INI from this sample when it is missing.
install(FILES ${_kestrelon_packaging}/QLMARK.INI.sample DESTINATION ${_kestrelon_program_dir})

# The update service's command: it stays with the programs, root's like them.
install(PROGRAMS ${_kestrelon_packaging}/kestrelon-update DESTINATION ${_kestrelon_program_dir})

install(FILES
  ${_kestrelon_packaging}/padbridge.service
  ${_kestrelon_packaging}/kestrelon-update.service
  ${_kestrelon_packaging}/kestrelon-update.timer
  DESTINATION /lib/systemd/system)
install(FILES
  ${_kestrelon_packaging}/kestrelon-padbridge.desktop
  ${_kestrelon_packaging}/kestrelon-rcptbridge.desktop
  DESTINATION /usr/share/applications)
# Starting PadBridge in the tray at log-in is each workstation's choice: the entry waits here
# to be copied to ~/.config/autostart (one user) or /etc/xdg/autostart (every user).
install(FILES ${_kestrelon_packaging}/kestrelon-padbridge-tray.desktop
  DESTINATION /usr/share/kestrelon/autostart)
install(FILES ${CMAKE_SOURCE_DIR}/config/gui/ProgramIcon.png
  DESTINATION /usr/share/icons/hicolor/64x64/apps RENAME kestrelon.png)

# The documents Debian requires of every package: the copyright file and, for a package of
# our own making (a native one), changelog.gz, compressed with gzip -9n so that a rebuild
# gives the same bytes. Their contact is the maintainer.
set(_kestrelon_doc_build ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${_kestrelon_packaging}/doc/copyright ${_kestrelon_doc_build}/copyright @ONLY)
configure_file(${_kestrelon_packaging}/doc/changelog ${_kestrelon_doc_build}/changelog @ONLY)
file(STRINGS ${_kestrelon_packaging}/doc/changelog _kestrelon_changelog_top LIMIT_COUNT 1)
if(NOT _kestrelon_changelog_top MATCHES "^kestrelon-bridge \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/doc/changelog does not begin with an entry for version "
    "${PROJECT_VERSION}: add one before building the package")
endif()
add_custom_command(OUTPUT ${_kestrelon_doc_build}/changelog.gz
  COMMAND gzip -9n -c ${_kestrelon_doc_build}/changelog > ${_kestrelon_doc_build}/changelog.gz
  DEPENDS ${_kestrelon_doc_build}/changelog
  COMMENT "Compressing the package's changelog")
add_custom_target(kestrelon_package_docs ALL DEPENDS ${_kestrelon_doc_build}/changelog.gz)
add_dependencies(kestrelon_installed_programs kestrelon_package_docs)
install(FILES ${_kestrelon_doc_build}/copyright ${_kestrelon_doc_build}/changelog.gz
  DESTINATION ${_kestrelon_doc_dir})
# What lintian reports that does not apply to this package, each with its reason there.
install(FILES ${_kestrelon_packaging}/doc/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME kestrelon-bridge)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelon-bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "point-of-sale bridge between an IBM i host and pin pads and receipt printers")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[PadBridge, the pin pad server, carries out the host's SOAP payment requests
(over HTTP or the host's data queues) against the payment server that drives
the pin pad; it runs as the service padbridge.service or in a desktop's tray.
RcptBridge, the receipt print client, fetches the receipts the host left for
this workstation and prints them raw through CUPS.]=])
set(CPACK_PACKAGE_CONTACT "${KESTRELON_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRELON_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link come from dpkg-shlibdeps, libqt6gui6 among them, which also
# brings the plugins Qt loads at run time: the platforms (offscreen without a window, xcb
# with one) and the JPEG writer of the signature's copy. What it cannot see: the maintainer
# scripts' adduser, and the Arial-metric font the signature's footer is drawn with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-liberation")
# Printing normally goes to this machine's own CUPS scheduler, though CUPS_SERVER may name
# another. RcptBridge's Print Help opens its page with xdg-open, which every desktop has; a
# headless lane should not get X tools for it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_kestrelon_packaging}/debian/postinst
  ${_kestrelon_packaging}/debian/prerm
  ${_kestrelon_packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
