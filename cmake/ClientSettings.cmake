# SPDX-License-Identifier: MIT
# Build settings of the one OpenID Connect client this app is. They go into the build through a
# generated header. The issuer and the portal are the defaults: a client.conf of the user's
# (TarvoIDDemo/core/ProviderSettings.h) can name another provider at start.

set(TARVOID_ISSUER "https://localhost:8443" CACHE STRING
    "Issuer of the identity provider: https, a host, an optional port, an optional path")
set(TARVOID_APP_IDENTIFIER "com.tarvoid.demo" CACHE STRING
    "Reverse-domain app identifier in lower case; also the redirect URI scheme")
set(TARVOID_PORTAL_URL "https://localhost:8443" CACHE STRING
    "The provider's web demo portal: https, a host, an optional port, no path")

# The values are checked by the app's own rules (ProviderSettings.cpp), which a small program
# runs here. It is built once per build folder and again only when its sources change;
# TARVOID_SETTINGS_CHECK_DIR lets several configure runs share one (the settings tests do).
set(_tarvoid_check_sources
    "${CMAKE_CURRENT_LIST_DIR}/ClientSettingsCheck.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/../TarvoIDDemo/core/ProviderSettings.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/../TarvoIDDemo/core/ProviderSettings.h")
if(NOT TARVOID_SETTINGS_CHECK_DIR)
    set(TARVOID_SETTINGS_CHECK_DIR "${CMAKE_BINARY_DIR}/settings-check")
endif()
set(_tarvoid_check "${TARVOID_SETTINGS_CHECK_DIR}/ClientSettingsCheck")
set(_tarvoid_check_stamp "")
foreach(_source IN LISTS _tarvoid_check_sources)
    file(SHA256 "${_source}" _hash)
    string(APPEND _tarvoid_check_stamp "${_hash}\n")
endforeach()
set(_tarvoid_old_stamp "")
if(EXISTS "${_tarvoid_check}.stamp")
    file(READ "${_tarvoid_check}.stamp" _tarvoid_old_stamp)
endif()
if(NOT EXISTS "${_tarvoid_check}" OR NOT _tarvoid_old_stamp STREQUAL _tarvoid_check_stamp)
    get_property(_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    if(NOT CXX IN_LIST _languages)
        enable_language(CXX)
    endif()
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
    list(FILTER _tarvoid_check_sources INCLUDE REGEX "\\.cpp$")
    try_compile(_tarvoid_check_built
        SOURCES ${_tarvoid_check_sources}
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_CURRENT_LIST_DIR}/../TarvoIDDemo/core"
        LINK_LIBRARIES Qt6::Core
        CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
        COPY_FILE "${_tarvoid_check}"
        OUTPUT_VARIABLE _tarvoid_check_log
        NO_CACHE)
    if(NOT _tarvoid_check_built)
        message(FATAL_ERROR "The check of the client settings did not build:\n${_tarvoid_check_log}")
    endif()
    file(WRITE "${_tarvoid_check}.stamp" "${_tarvoid_check_stamp}")
endif()

execute_process(
    COMMAND "${_tarvoid_check}"
        "TARVOID_ISSUER=${TARVOID_ISSUER}"
        "TARVOID_PORTAL_URL=${TARVOID_PORTAL_URL}"
        "TARVOID_APP_IDENTIFIER=${TARVOID_APP_IDENTIFIER}"
    RESULT_VARIABLE _tarvoid_check_result
    OUTPUT_VARIABLE _tarvoid_check_output
    ERROR_VARIABLE _tarvoid_check_output)
if(NOT _tarvoid_check_result EQUAL 0)
    message(FATAL_ERROR "${_tarvoid_check_output}")
endif()

message(STATUS "TarvoIDDemo client: issuer ${TARVOID_ISSUER}, app ${TARVOID_APP_IDENTIFIER}, portal ${TARVOID_PORTAL_URL}")

set(TARVOID_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ClientSettings.h.in" "${TARVOID_GENERATED_DIR}/ClientSettings.h" @ONLY)
