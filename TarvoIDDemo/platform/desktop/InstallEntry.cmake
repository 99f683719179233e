# SPDX-License-Identifier: MIT
# Run by `cmake --install`: writes the desktop entry for the executable of this installation
# and installs it. The variables come from TarvoIDDemo/platform/CMakeLists.txt.
foreach(dir BINDIR DATADIR)
    if(IS_ABSOLUTE "${TARVOID_${dir}}")
        set(_${dir} "${TARVOID_${dir}}")
    else()
        set(_${dir} "${CMAKE_INSTALL_PREFIX}/${TARVOID_${dir}}")
    endif()
endforeach()

set(_exe "${_BINDIR}/TarvoIDDemo")
# The path goes into the Exec line in double quotes; these characters would need escapes
# that not every desktop reads back alike.
if(_exe MATCHES "[\"`$\\\\%\n]")
    message(FATAL_ERROR "The install path must not contain \" ` $ \\ % or a line break: "
        "it goes into the desktop entry's Exec line (got \"${_exe}\").")
endif()
set(TARVOID_DESKTOP_EXEC "\"${_exe}\"")
set(TARVOID_DESKTOP_ICON "${TARVOID_APP_IDENTIFIER}")
configure_file("${TARVOID_ENTRY_TEMPLATE}" "${TARVOID_ENTRY_STAGING}/${TARVOID_APP_IDENTIFIER}.desktop" @ONLY)
file(INSTALL DESTINATION "${_DATADIR}/applications" TYPE FILE
    FILES "${TARVOID_ENTRY_STAGING}/${TARVOID_APP_IDENTIFIER}.desktop")
