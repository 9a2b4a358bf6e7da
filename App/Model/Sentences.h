#pragma once

#include "Core/Drive.h"

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sentences {

// A name from outside (label, program or file name) as a sentence shows it: control characters
// drawn as visible signs, bidi controls as U+FFFD, and a name with right-to-left letters isolated
// (U+2068 … U+2069), so it can never turn the sentence around it.
QString shownName(const QString& name);
std::string shownName(std::string_view name);

// A text between typographic quotes: “text”.
std::string quoted(const std::string& text);

// The drive's name as sentences say it: its volumes' names, each shown as above, joined as lists
// are ("A", "A and B", "A, B, and C").
std::string driveName(const Drive& drive);
// Each volume's shown name quoted on its own, joined as lists are: "“A” and “B”".
std::string quotedVolumeNames(const Drive& drive);

// "“A and B” are safe to unplug": the drive named once, "is" for one volume, "are" for more.
std::string safeToUnplug(const Drive& drive);
// Eject All's summary, absent when there is none. Everything went: "“A and B” is safe to
// unplug" when one drive was eligible ("is" however many volumes it has), else "All drives are
// safe to unplug"; some went: the ejected drives' names, unquoted, and "is" or "are" as one
// drive or several went; none went: no summary.
std::optional<std::string> ejectAllSummary(size_t eligible, const std::vector<Drive>& ejected,
                                           bool everythingWent);
// The title of a failure: "Couldn't eject “A and B”".
std::string couldntEject(const Drive& drive);
// The same for a drive known only by `name`.
std::string couldntEject(const std::string& name);
// The eject button's tool tip: "Eject “A and B” (they're on one disk)".
std::string ejectToolTip(const Drive& drive);

// The force confirmation's message; without a whole writer check it claims nothing about
// writers.
std::string forceMessage(const Drive& drive, bool nothingWriting);
// The note when the system refused: "The system couldn't eject it: " and its reason.
std::string systemCouldntEject(const std::string& reason);

} // namespace quorvel::sentences
