# SPDX-License-Identifier: MIT
# Configures the settings probe with good and bad values and checks which ones CMake accepts.
# Each case: variable|value|expected (ok or fail). The rules themselves are the app's
# (tests/tst_providersettings.cpp has their full table); this shows that configure runs them.
set(cases
    "TARVOID_ISSUER|https://localhost:8443|ok"
    "TARVOID_ISSUER|https://id.example.com|ok"
    "TARVOID_ISSUER|https://[::1]:8443|ok"
    "TARVOID_ISSUER|https://localhost:8443/|ok"
    "TARVOID_ISSUER|https://id.example.com/realms/demo|ok"
    "TARVOID_ISSUER|https://localhost:24593/api/oidc|ok"
    "TARVOID_ISSUER|https://id.example.com/realms/demo#top|fail"
    "TARVOID_ISSUER|http://localhost:8443|fail"
    "TARVOID_ISSUER|localhost:8443|fail"
    "TARVOID_ISSUER|https://|fail"
    "TARVOID_ISSUER|https://id.example.com?x=1|fail"
    "TARVOID_ISSUER|https://user@id.example.com|fail"
    "TARVOID_ISSUER|https://localhost:99999|fail"
    "TARVOID_PORTAL_URL|https://portal.example.com|ok"
    "TARVOID_PORTAL_URL|https://portal.example.com/demo|fail"
    "TARVOID_PORTAL_URL|https://portal.example.com/|fail"
    "TARVOID_PORTAL_URL|ftp://portal.example.com|fail"
    "TARVOID_APP_IDENTIFIER|com.example.app|ok"
    "TARVOID_APP_IDENTIFIER|com.example-corp.demo2|ok"
    "TARVOID_APP_IDENTIFIER|Com.Example.App|fail"
    "TARVOID_APP_IDENTIFIER|demo|fail"
    "TARVOID_APP_IDENTIFIER|com..demo|fail"
    "TARVOID_APP_IDENTIFIER|com.example_app|fail"
    "TARVOID_APP_IDENTIFIER|1com.example|fail"
)

file(REMOVE_RECURSE "${WORK_DIR}/check")
set(failures 0)
set(index 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 variable)
    list(GET parts 1 value)
    list(GET parts 2 expected)
    math(EXPR index "${index} + 1")
    set(build "${WORK_DIR}/case${index}")
    file(REMOVE_RECURSE "${build}")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/settings/probe -B ${build}
                -DTARVOID_SOURCE_DIR=${SOURCE_DIR} -DTARVOID_SETTINGS_CHECK_DIR=${WORK_DIR}/check
                "-D${variable}=${value}"
        RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
    if(result EQUAL 0)
        set(got ok)
    else()
        set(got fail)
    endif()
    if(NOT got STREQUAL expected)
        message(SEND_ERROR "${variable}=${value}: expected ${expected}, got ${got}\n${errors}")
        math(EXPR failures "${failures} + 1")
    elseif(got STREQUAL fail AND NOT errors MATCHES "${variable}")
        message(SEND_ERROR "${variable}=${value}: the error does not name the setting:\n${errors}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
list(LENGTH cases total)
if(failures)
    message(FATAL_ERROR "${failures} of ${total} setting cases wrong")
endif()
message(STATUS "${total} setting cases as expected")
