# SPDX-License-Identifier: MIT
# Build settings of the one OpenID Connect client this app is. They are fixed into the
# build through a generated header; nothing is read at run time.

set(TARVOID_ISSUER "https://localhost:8443" CACHE STRING
    "Issuer base URL of the identity provider: https, a host, an optional port, no path")
set(TARVOID_APP_IDENTIFIER "com.tarvoid.demo" CACHE STRING
    "Reverse-domain app identifier in lower case; also the redirect URI scheme")
set(TARVOID_PORTAL_URL "https://localhost:8443" CACHE STRING
    "The provider's web demo portal: https, a host, an optional port, no path")

# https, then a DNS name or a bracketed IPv6 literal, then an optional port, then nothing.
set(_tarvoid_origin_regex "^https://([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")

function(_tarvoid_check_origin name value)
    if(value MATCHES "/$")
        message(FATAL_ERROR "${name} must not end in \"/\" (got \"${value}\"): "
            "paths are appended to it directly, and ID tokens' iss is compared character for character.")
    endif()
    if(NOT value MATCHES "${_tarvoid_origin_regex}")
        message(FATAL_ERROR "${name} must be an absolute https URL with a host, an optional port "
            "and no path, query or fragment, for example https://id.example.com (got \"${value}\").")
    endif()
    if(CMAKE_MATCH_5)
        string(SUBSTRING "${CMAKE_MATCH_5}" 1 -1 _port)
        if(_port GREATER 65535 OR _port EQUAL 0)
            message(FATAL_ERROR "${name} has an invalid port (got \"${value}\").")
        endif()
    endif()
endfunction()

_tarvoid_check_origin(TARVOID_ISSUER "${TARVOID_ISSUER}")
_tarvoid_check_origin(TARVOID_PORTAL_URL "${TARVOID_PORTAL_URL}")

# The identifier doubles as a URL scheme, so it is limited to what both allow.
if(NOT TARVOID_APP_IDENTIFIER MATCHES "^[a-z][a-z0-9-]*(\\.[a-z][a-z0-9-]*)+$")
    message(FATAL_ERROR "TARVOID_APP_IDENTIFIER must be a lower-case reverse-domain identifier "
        "such as com.example.app (got \"${TARVOID_APP_IDENTIFIER}\").")
endif()

message(STATUS "TarvoIDDemo client: issuer ${TARVOID_ISSUER}, app ${TARVOID_APP_IDENTIFIER}, portal ${TARVOID_PORTAL_URL}")

set(TARVOID_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ClientSettings.h.in" "${TARVOID_GENERATED_DIR}/ClientSettings.h" @ONLY)
