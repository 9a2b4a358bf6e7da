#pragma once

#include "Core/Resolver.h"
#include "Shared/Holder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cliformat {

// The two usage lines of the command line, each ending in a newline.
std::string usage();
// What `Quorvel --help` prints: every mode and option, one form a line.
std::string programUsage();

// One output field: a name or text shown as it is, except that controls, bidirectional controls
// and bytes that are no UTF-8 become visible escapes ("\t", "\x1b", "\u202e"), so a name can
// neither split a line or a field that scripts read nor change what the terminal shows.
std::string field(std::string_view text);
// A message of the system or the helper as one field: its line breaks read as blanks, the rest
// as in `field`.
std::string message(std::string_view text);

// Fields joined by one tab; each is passed through `field`.
std::string line(const std::vector<std::string>& fields);

std::string driveLine(const std::string& name, const std::vector<std::string>& mountPaths,
                      const std::string& summary);
std::string holderRow(const Assessment& a);
std::string openFileLine(const OpenFile& f);
std::string dissenterField(std::optional<int32_t> pid);
// "busy" for the first eject, "still-busy" after the resolver.
std::string busyLine(std::string_view word, std::optional<int32_t> pid,
                     const std::optional<std::string>& path);
std::string blockedLine(const Assessment& a);
std::string failedLine(const std::string& text);
std::string indexingLine(bool ok, const std::string& text);
// The comment on standard error that says who looked at the drive and, when the look was cut
// short, why; with its line feed.
std::string scanNote(bool sawEverything, const std::optional<std::string>& incomplete);
// The comment on standard error after an eject whose writer check was cut short: which check,
// why, and that nothing was closed or forced on its strength; with its line feed.
std::string cutShortCheckNote(const ResolverReport::CutShortCheck& check);

} // namespace quorvel::cliformat
