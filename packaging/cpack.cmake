# The Debian package: sortwell_<version>_<arch>.deb, with the dependencies worked out from the
# libraries the programs link (dpkg-shlibdeps, from dpkg-dev; CPack finds the programs with
# `file`) plus what is loaded at run time.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/cpack.cmake)
  return()
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sortwell)
set(CPACK_PACKAGE_VENDOR Sortwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share out the mail of a shared Microsoft 365 mailbox among a team")
set(CPACK_PACKAGE_DESCRIPTION
    "Sortwell reads the new messages of a shared Microsoft 365 inbox and gives each one to one
member of the team: by routing schedule, filter rules, copied team members, keyword rules,
sticky ownership of conversations and senders, and round robin. A control panel sets up the
team and the rules; a background engine routes the mail. The package also holds
sortwell-decide (one routing decision from files), sortwell-check, the router-lock service
sortwell-lockd with its systemd unit, and sortwell-sandbox, a local stand-in for Microsoft 365.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://sortwell.app")
set(CPACK_PACKAGE_CONTACT "Sortwell <support@sortwell.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded or read at run time, so invisible to dpkg-shlibdeps: Qt's platform plugins and the
# trusted certificates for TLS. Recommended: the keyring that protects the sign-in tokens and
# what opens links and shows the emoji markers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, dbus-user-session, xdg-utils, fonts-noto-color-emoji")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
