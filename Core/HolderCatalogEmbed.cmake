# Writes a C++ source holding the bytes of holders.json, so the catalog is part of QuorvelCore
# itself. A missing input gives an empty resource: the program then stops with the message that
# tells how to make the file.
#   cmake -DINPUT=holders.json -DOUTPUT=HoldersJson.cpp -P HolderCatalogEmbed.cmake
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
else()
  set(hex "")
endif()
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from holders.json by HolderCatalogEmbed.cmake; do not edit.
#include <cstddef>

namespace quorvel::resources {
extern const unsigned char holdersJson[];
extern const std::size_t holdersJsonSize;
const unsigned char holdersJson[] = {
${bytes}0x00};
const std::size_t holdersJsonSize = ${size};
} // namespace quorvel::resources
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
