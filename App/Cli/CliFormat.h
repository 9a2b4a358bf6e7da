#pragma once

#include "Core/Resolver.h"
#include "Shared/Holder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cliformat {

// The two usage lines, each ending in a newline.
std::string usage();

// One output field: tabs and line breaks become blanks, so that a process name or a system
// message can never split a line or a field that scripts read.
std::string field(std::string_view text);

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
std::string failedLine(const std::string& message);
std::string indexingLine(bool ok, const std::string& message);
// The comment on standard error that says who looked at the drive and, when the look was cut
// short, why; with its line feed.
std::string scanNote(bool sawEverything, const std::optional<std::string>& incomplete);
// The comment on standard error after an eject whose writer check was cut short: which check,
// why, and that nothing was closed or forced on its strength; with its line feed.
std::string cutShortCheckNote(const ResolverReport::CutShortCheck& check);

} // namespace quorvel::cliformat
