# SPDX-License-Identifier: MIT
# The direction of the libraries, checked by their includes: a core file includes only core
# headers; a platform file includes no header of the screen or of the app's start, nor the
# app's configuration (OIDCConfig.h); a screen file (C++ or QML) includes no header of the
# platform or of the app's start.
#     cmake -DSOURCE_DIR=<source> -P cmake/CheckLayers.cmake
cmake_minimum_required(VERSION 3.25)
set(_demo "${SOURCE_DIR}/TarvoIDDemo")
file(GLOB _core_headers RELATIVE "${_demo}/core" "${_demo}/core/*.h")
file(GLOB _platform_headers RELATIVE "${_demo}/platform" "${_demo}/platform/*.h")
file(GLOB _screen_headers RELATIVE "${_demo}/screen" "${_demo}/screen/*.h")
file(GLOB _app_headers RELATIVE "${_demo}/app" "${_demo}/app/*.h")

set(_faults "")
# check(<files> <forbidden headers> <what they belong to>)
function(check files forbidden owner)
    foreach(file IN LISTS files)
        file(STRINGS "${file}" includes REGEX "^#include \"[^\"]+\"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
            if(header IN_LIST forbidden)
                file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
                list(APPEND _faults "${shown} includes ${header} (${owner})")
            endif()
        endforeach()
    endforeach()
    set(_faults "${_faults}" PARENT_SCOPE)
endfunction()

file(GLOB _core_files "${_demo}/core/*.h" "${_demo}/core/*.cpp")
file(GLOB _platform_files "${_demo}/platform/*.h" "${_demo}/platform/*.cpp")
file(GLOB _screen_files "${_demo}/screen/*.h" "${_demo}/screen/*.cpp")
check("${_core_files}" "${_platform_headers};${_screen_headers};${_app_headers}" "not core")
check("${_platform_files}" "${_screen_headers};${_app_headers}" "the screen or the app's start")
check("${_screen_files}" "${_platform_headers};${_app_headers}" "the platform or the app's start")

# Nor does the screen's QML import the platform's QML module.
file(GLOB_RECURSE _screen_qml "${_demo}/screen/*.qml")
foreach(file IN LISTS _screen_qml)
    file(STRINGS "${file}" imports REGEX "^import +TarvoIDPlatform")
    if(imports)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        list(APPEND _faults "${shown} imports TarvoIDPlatform (the platform)")
    endif()
endforeach()

# The platform knows the app only by the identifiers it is handed, never by its configuration.
check("${_platform_files}" "OIDCConfig.h" "the app's configuration: pass the identifiers in")

if(_faults)
    list(JOIN _faults "\n  " _shown)
    message(FATAL_ERROR "Includes against the direction core <- platform, core <- screen, app -> all:\n  ${_shown}")
endif()
message(STATUS "layers: core includes only core; platform includes no screen or app header, nor OIDCConfig.h; screen no platform or app header")
