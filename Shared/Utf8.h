#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string repairUtf8(std::string_view bytes);
// The same in place, without a copy when the bytes are valid already.
void repairUtf8InPlace(std::string& bytes);

// The length of the valid UTF-8 sequence that starts at bytes[at] (1 for ASCII), or 0 when the
// bytes there are no valid sequence.
size_t validUtf8Length(std::string_view bytes, size_t at);

} // namespace quorvel
