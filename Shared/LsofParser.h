#pragma once

#include "Shared/Holder.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

    // lsof writes a control byte of a name as a caret and a character ("^B" for 0x02) but a caret
    // of the name as it stands, so a printed "^B" can mean either. Given the pid, the descriptor
    // field and the name as printed (one with such a pair), a check answers the name it is, or
    // none to take every caret as it stands.
    using NameCheck = std::function<std::optional<std::string>(int32_t pid, std::string_view fd,
                                                               std::string_view printed)>;

    // Records in the order of their `p` lines; a pid seen twice gives two records. Only names
    // that can mean two are handed to `check`.
    static std::vector<LsofProcess> parse(std::string_view text, const NameCheck& check = {});
    // The text up to and with its last line feed: what a run cut short by its time-out wrote
    // whole. The unterminated rest may be a path cut in the middle, which must not become a file.
    static std::string_view completeLines(std::string_view text);
    // A name or command as lsof printed it, its escapes undone: \xNN, \\, \n, \t, \r, \b and
    // \f. Every caret stays as it stands; anything else too.
    static std::string decodeName(std::string_view value);
    // Whether a printed name has a caret pair that may stand for a control byte.
    static bool mayMeanTwo(std::string_view printed);
    // The names, as bytes, that a printed name can mean: carets as they stand first, at most
    // `limit`.
    static std::vector<std::string> readings(std::string_view printed, size_t limit);
    // Whether `name`, as bytes, is one of the names a printed name can mean.
    static bool canMean(std::string_view printed, std::string_view name);
    // The pid a line (without its line feed) starts a record with, by the rule of parse; none
    // for any other line, and for a "p" line whose pid parse would not take.
    static std::optional<int32_t> pidOf(std::string_view line);
};

} // namespace quorvel
