# SPDX-License-Identifier: AGPL-3.0-or-later
# The three build-time settings of the plug-in. Defaults serve the local relay
# that scripts/demo starts; a release build must name its public relay and page.

set(relayServerAddress "127.0.0.1" CACHE STRING "IPv4 address (dotted) of the relay server that receives stream packets")
set(relayServerPort "54321" CACHE STRING "UDP port of the relay server")
set(listenerPageBaseUrl "http://localhost:8080/quelto/" CACHE STRING "Base URL of the listener page; the room code is appended")

function(orra_validate_build_settings)
    set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
    if(NOT relayServerAddress MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
        message(FATAL_ERROR "relayServerAddress must be a dotted IPv4 address such as 203.0.113.7, got '${relayServerAddress}'")
    endif()

    if(NOT relayServerPort MATCHES "^[0-9]+$" OR relayServerPort LESS 1 OR relayServerPort GREATER 65535)
        message(FATAL_ERROR "relayServerPort must be a number from 1 to 65535, got '${relayServerPort}'")
    endif()

    if(NOT listenerPageBaseUrl MATCHES "^https?://[^/]+/quelto/$")
        message(FATAL_ERROR "listenerPageBaseUrl must be an http(s) URL whose path is /quelto/, got '${listenerPageBaseUrl}'")
    endif()

    string(TOLOWER "${CMAKE_BUILD_TYPE}" build_type)
    if(build_type STREQUAL "release" AND NOT listenerPageBaseUrl MATCHES "^https://")
        message(FATAL_ERROR
            "A Release build is given to listeners: set -DlistenerPageBaseUrl=https://<your host>/quelto/ "
            "(got '${listenerPageBaseUrl}'). Use RelWithDebInfo or Debug for local builds.")
    endif()
endfunction()
