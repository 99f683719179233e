# SPDX-License-Identifier: MIT
# The Debian package: `cpack -G DEB` in a build folder makes tarvoid-demo_<version>_<arch>.deb
# from what `cmake --install` installs (scripts/package configures a release build for it).
# Its documentation (copyright, changelog, manual page) is installed by `cmake --install` too.
include(GNUInstallDirs)
set(TARVOID_PACKAGE_NAME tarvoid-demo)
set(TARVOID_PACKAGE_MAINTAINER "TarvoIDDemo developers <demo@tarvoid.com>" CACHE STRING
    "Maintainer field of the Debian package: name <address>")
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${TARVOID_PACKAGE_NAME})
set(_staging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(_here ${CMAKE_CURRENT_LIST_DIR})

# The copyright file (Debian's machine-readable form): the project's MIT licence, and the
# copyright and licence of the icon font that the executable carries, taken from the font
# package this build embedded it from.
set(_font_copyright_file /usr/share/doc/fonts-materialdesignicons-webfont/copyright)
if(NOT EXISTS ${_font_copyright_file})
    message(FATAL_ERROR "${_font_copyright_file} is missing: the package's copyright file names the "
        "licence of the icon font built into the app (install fonts-materialdesignicons-webfont)")
endif()
file(READ ${_font_copyright_file} _font)
# Its "Files: *" paragraph's Copyright lines, as continuation lines of ours.
string(FIND "${_font}" "\nCopyright:" _from)
math(EXPR _from "${_from} + 11")
string(SUBSTRING "${_font}" ${_from} -1 _rest)
string(FIND "${_rest}" "\nLicense:" _to)
string(SUBSTRING "${_rest}" 0 ${_to} _lines)
string(STRIP "${_lines}" _lines)
string(REGEX REPLACE "\n[ \t]*" "\n " _lines "${_lines}")
set(TARVOID_FONT_COPYRIGHT " Material Design Icons font: ${_lines}")
# Its stand-alone licence paragraphs, from the first one to the end.
string(FIND "${_font}" "\n\nLicense:" _from)
string(SUBSTRING "${_font}" ${_from} -1 TARVOID_FONT_LICENSE)
string(STRIP "${TARVOID_FONT_LICENSE}" TARVOID_FONT_LICENSE)
# The MIT text as a licence paragraph's body: each line indented, empty lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _mit)
string(STRIP "${_mit}" _mit)
string(REPLACE "\n\n" "\n.\n" _mit "${_mit}")
string(REPLACE "\n" "\n " TARVOID_MIT_TEXT " ${_mit}")
configure_file(${_here}/copyright.in ${_staging}/copyright @ONLY)

# Changelog and manual page, compressed as Debian wants them (gzip -9n: no name, no time).
configure_file(${_here}/TarvoIDDemo.1.in ${_staging}/TarvoIDDemo.1 @ONLY)
configure_file(${_here}/changelog ${_staging}/changelog COPYONLY)
foreach(_file changelog TarvoIDDemo.1)
    execute_process(COMMAND gzip -9n -c ${_staging}/${_file} OUTPUT_FILE ${_staging}/${_file}.gz
        COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${_staging}/copyright ${_staging}/changelog.gz DESTINATION ${_docdir})
install(FILES ${_staging}/TarvoIDDemo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARVOID_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The TarvoIDDemo authors")
set(CPACK_PACKAGE_CONTACT "${TARVOID_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "passkey sign-in to Tarvo ID: an OpenID Connect example")
# The extended description; cpack indents it and writes its empty line as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A native OpenID Connect client for the Tarvo ID identity provider. It signs a
person in with a passkey in the system browser (authorization code flow with
PKCE S256), shows who is signed in and until when, refreshes the tokens, and
signs out locally or at the provider. The session is kept in the desktop's
Secret Service and nowhere else.

This build signs in at ${TARVOID_ISSUER}, with the portal
${TARVOID_PORTAL_URL} and the callback scheme ${TARVOID_APP_IDENTIFIER}.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the QML modules the screen imports (QtQuick imports QtQml,
# which imports its Models and WorkerScript), libsecret (loaded when the secret store is first
# used, not linked), the fonts of its texts (Chinese; DejaVu Sans Mono for the JSON) and
# xdg-open, through which the app opens the browser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtqml, \
qml6-module-qtqml-models, qml6-module-qtqml-workerscript, libsecret-1-0 (>= 0.18), fonts-noto-cjk, fonts-dejavu-core, xdg-utils")
# A Secret Service to keep the session in; without one the app starts signed out each time.
# Qt's Wayland platform: without it the app runs under Xwayland on a Wayland desktop (a stock
# GNOME install lacks it).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager, qt6-wayland")
# Installed with DESTDIR, so that the desktop entry's Exec names /usr/bin, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
