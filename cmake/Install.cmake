# Installing: the programs with their placeholder bitmap and a sample settings file in one
# program folder, /opt/kestrelon (they read and write their settings, logs and updates beside
# themselves); the service that runs PadBridge headless; the desktop entries; and the Debian
# package of all that (`cpack --config <build>/CPackConfig.cmake`).
#
# The destinations are absolute: the programs find everything of theirs beside themselves, and
# the service and the desktop entries name them there. `cmake --install <build>` as root
# installs onto the system (without the account and the settings file the package's scripts
# make: see packaging/debian/postinst); DESTDIR=<stage> puts the same tree below a stage.

# A umask of 077 at install or packaging time must not make the folders private.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(_kestrelon_program_dir /opt/kestrelon)
set(_kestrelon_packaging ${CMAKE_CURRENT_LIST_DIR}/../packaging)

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

install(FILES ${_kestrelon_packaging}/padbridge.service DESTINATION /lib/systemd/system)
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
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "Kestrelon bridge maintainers <kestrelon-bridge@localhost>")
endif()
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
