# The deb and rpm packages, made by CPack's DEB and RPM generators over the install rules of the
# components "program" and "data" and the packages' own files below (scripts/package runs them on a
# Release build per package type). The packages put the udev rules where distribution packages do
# and carry their documentation; `cmake --install` alone installs neither.
set(corvane_packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES udev/50-norvik.rules DESTINATION lib/udev/rules.d COMPONENT package_files EXCLUDE_FROM_ALL)
configure_file(${corvane_packaging}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(corvane_package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${corvane_packaging}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT package_files EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Norvik)
set(CPACK_PACKAGE_CONTACT "Norvik <support@norvik.io>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Companion app for Norvik keyboards")
set(CPACK_PACKAGE_DESCRIPTION "Corvane shows the layout of a connected Norvik keyboard as it is typed on,
flashes its firmware, switches its layers by the focused application and
records its battery.")
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://norvik.io")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};corvane;program;/;${CMAKE_BINARY_DIR};corvane;data;/;${CMAKE_BINARY_DIR};corvane;package_files;/")
set(CPACK_GENERATOR DEB RPM)

# deb: libraries from dpkg-shlibdeps; pkexec is started at run time to install updates, the tray
# loads an AppIndicator library when there is one.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${corvane_packaging}/postinst ${corvane_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# rpm: libraries from rpm's own dependency finder. It is built on Debian 12 like the deb, so its
# library versions are Debian 12's: it installs where those libraries, or newer, are found.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Norvik-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL ${CPACK_PACKAGE_HOMEPAGE_URL})
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_REQUIRES "polkit")
# The deb's maintainer scripts serve as the rpm's scriptlets: they tell the two callers apart by
# their first argument.
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${corvane_packaging}/postinst)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${corvane_packaging}/postrm)
# The udev rules' folder is fixed: the package installs where it was built for, never elsewhere.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# The packager tag; no /usr/lib/.build-id links (the package ships the stripped program alone); and
# the tray's indicator library as a recommendation, written into rpmbuild's preamble here because
# CMake 3.25 drops weak dependencies whenever `rpm --suggests` without a package fails.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _build_id_links none
Recommends: libayatana-appindicator-gtk3")
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/rpm-changelog)
configure_file(${corvane_packaging}/rpm-changelog.in ${CMAKE_BINARY_DIR}/packaging/rpm-changelog @ONLY)
# Folders other packages own (the file system, hicolor-icon-theme, systemd-udev).
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/icons /usr/share/icons/hicolor /usr/lib/udev /usr/lib/udev/rules.d)
foreach(size 16x16 32x32 48x48 64x64 128x128 256x256 512x512)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size} /usr/share/icons/hicolor/${size}/apps)
endforeach()
include(CPack)
