#pragma once

#include "Core/Drive.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::sentences {

// How many names a notification spells out before it counts the rest.
constexpr size_t namedAtMost = 3;

// A name from outside in the one quoting style of every sentence: “name”.
std::string quoted(const std::string& name);
// Each name quoted, joined as lists are ("“A”, “B”, and “C”"); past `most` names the rest are
// counted ("“A”, “B”, “C”, and 12 more").
std::string quotedList(const std::vector<std::string>& names, size_t most = SIZE_MAX);
// The names of the drives' volumes, in order.
std::vector<std::string> volumeNames(const std::vector<Drive>& drives);
// More than one volume: the sentence speaks of "them" and says "are".
bool several(const std::vector<Drive>& drives);

// "“A” is safe to unplug", "“A” and “B” are safe to unplug", a few names and a count past them.
std::string safeToUnplug(const std::vector<Drive>& drives);
// The force confirmation's message, "it" or "them" as the drive has one volume or several;
// without a whole writer check it claims nothing about writers.
std::string forceMessage(const Drive& drive, bool nothingWriting);
// The note when the system refused: "The system couldn't eject it: " (or "them: ") and its reason.
std::string systemCouldntEject(const Drive& drive, const std::string& reason);

} // namespace quorvel::sentences
