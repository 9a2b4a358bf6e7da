#pragma once

#include <optional>
#include <string>
#include <string_view>

// The Unicode rules the holders and the drive list need, from ICU. ICU is opened on first use:
// its libraries take longer to load than a whole eject of a free drive, and most commands never
// compare or fold a text.
namespace quorvel::Unicode {

// The order of two UTF-8 texts for people of `locale` (the C library's name, such as
// "de_DE.UTF-8"; empty, "C" or "POSIX": the root order), case not counting, accents counting,
// digits as numbers: -1, 0 or 1; absent when ICU is not to be had.
std::optional<int> collate(std::string_view a, std::string_view b, const std::string& locale);

// The canonically composed form (NFC) of a UTF-8 text, so that texts that look the same compare
// the same; invalid sequences become U+FFFD. The text as given when ICU is not to be had.
std::string composed(std::string_view text);

// Full Unicode lower-casing without locale rules; invalid sequences become U+FFFD. Without ICU,
// ASCII letters only.
std::string lowered(std::string_view text);

} // namespace quorvel::Unicode
