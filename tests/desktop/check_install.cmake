# SPDX-License-Identifier: MIT
# `cmake --install` into a throwaway prefix (with a space in it) puts the executable, the
# desktop entry that claims the app's scheme with that executable, the icon and the AppStream
# metainfo in place, and both validators accept what it installed.
# Run with -DBUILD_DIR=... -DWORK_DIR=... -DAPP_ID=...
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix dir")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
    RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

set(entry "${prefix}/share/applications/${APP_ID}.desktop")
set(metainfo "${prefix}/share/metainfo/${APP_ID}.metainfo.xml")
foreach(file "${prefix}/bin/TarvoIDDemo" "${entry}" "${prefix}/share/icons/hicolor/scalable/apps/${APP_ID}.svg" "${metainfo}")
    if(NOT EXISTS "${file}")
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

file(STRINGS "${entry}" lines)
foreach(want "Exec=\"${prefix}/bin/TarvoIDDemo\" %u" "MimeType=x-scheme-handler/${APP_ID};" "Icon=${APP_ID}")
    if(NOT want IN_LIST lines)
        message(FATAL_ERROR "${entry} lacks the line ${want}:\n${lines}")
    endif()
endforeach()

find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
    execute_process(COMMAND ${VALIDATE} "${entry}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "desktop-file-validate: ${out}")
    endif()
else()
    # tests/CMakeLists.txt marks the test skipped on this line.
    message("skip: desktop-file-validate is not installed (desktop-file-utils): the installed entry is not validated")
endif()
find_program(APPSTREAMCLI appstreamcli)
if(APPSTREAMCLI)
    execute_process(COMMAND ${APPSTREAMCLI} validate --no-net --pedantic "${metainfo}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "appstreamcli validate: ${out}")
    endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
