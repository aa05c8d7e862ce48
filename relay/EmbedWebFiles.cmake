# SPDX-License-Identifier: AGPL-3.0-or-later
# Writes a header that holds the listener page's files as string literals.
# Invoked as: cmake -DOUTPUT=... -DINPUT_DIR=... -DFILES=a,b,name=some/path -P EmbedWebFiles.cmake
# An entry is a file name in INPUT_DIR, or a name to serve and its path there.
string(REPLACE "," ";" FILES "${FILES}")
set(content "#pragma once\n// Generated from web/ at build time.\n#include <string_view>\nnamespace orra::relay {\nstruct EmbeddedWebFile { std::string_view name; std::string_view path; std::string_view body; };\ninline constexpr EmbeddedWebFile embeddedWebFiles[] = {\n")
foreach(entry IN LISTS FILES)
    if(entry MATCHES "^([^=]+)=(.+)$")
        set(file "${CMAKE_MATCH_1}")
        set(path "${CMAKE_MATCH_2}")
    else()
        set(file "${entry}")
        set(path "${entry}")
    endif()
    file(READ "${INPUT_DIR}/${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR byte_count "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # Split the literal so no single line is huge.
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n\"" escaped "${escaped}")
    string(APPEND content "    { \"${file}\", \"${path}\", std::string_view (\"${escaped}\", ${byte_count}) },\n")
endforeach()
string(APPEND content "};\n}\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
