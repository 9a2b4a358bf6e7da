#pragma once

#include "Shared/Holder.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// Turns lsof field output ("-F pcRuftaGn") into process records. Never fails: what it cannot use it
// skips.
class LsofParser {
public:
    // The fields asked of lsof: pid, command, parent pid, uid, fd, type, access, file flags (to
    // tell a descriptor opened O_PATH), name.
    static constexpr std::string_view fields = "pcRuftaGn";

    // Records in the order of their `p` lines; a pid seen twice gives two records.
    static std::vector<LsofProcess> parse(std::string_view text);
    // The text up to and with its last line feed: what a run cut short by its time-out wrote
    // whole. The unterminated rest may be a path cut in the middle, which must not become a file.
    static std::string_view completeLines(std::string_view text);
    // A name or command as lsof printed it, its escapes undone: \xNN, \\, \n, \t, \r, \b, \f and
    // ^X (a control character). Anything else stays as it stands.
    static std::string decodeName(std::string_view value);
    // The pid a line (without its line feed) starts a record with, by the rule of parse; none
    // for any other line, and for a "p" line whose pid parse would not take.
    static std::optional<int32_t> pidOf(std::string_view line);
};

} // namespace quorvel
