#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string repairUtf8(std::string_view bytes);

} // namespace quorvel
