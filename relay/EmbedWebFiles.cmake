# Writes a header that holds the listener page's files as string literals.
# Invoked as: cmake -DOUTPUT=... -DINPUT_DIR=... -DFILES=a,b -P EmbedWebFiles.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(content "#pragma once\n// Generated from web/ at build time.\n#include <string_view>\nnamespace orra::relay {\nstruct EmbeddedWebFile { std::string_view name; std::string_view body; };\ninline constexpr EmbeddedWebFile embeddedWebFiles[] = {\n")
foreach(file IN LISTS FILES)
    file(READ "${INPUT_DIR}/${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR byte_count "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # Split the literal so no single line is huge.
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n\"" escaped "${escaped}")
    string(APPEND content "    { \"${file}\", std::string_view (\"${escaped}\", ${byte_count}) },\n")
endforeach()
string(APPEND content "};\n}\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
