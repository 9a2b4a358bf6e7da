#pragma once

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A decimal number that is the whole text (no blanks, nothing after it) and fits T.
template <class T> std::optional<T> parseWhole(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The value of a hexadecimal digit (either case), -1 for any other character.
int hexDigit(char c);

// The parts with `separator` between each two ("a, b, c").
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The text without blanks and line breaks (space, \t, \r, \n, \v, \f) at either end.
std::string trimmed(std::string_view text);

// A name or message as one line of plain text that shows what it holds: C0 and C1 controls, DEL,
// the bidirectional controls (embeddings, overrides, isolates, the marks U+200E, U+200F and
// U+061C) and the invisible characters (U+200B-U+200D, U+2028, U+2029, U+2060-U+2064, U+FEFF, the
// tags U+E0000-U+E007F) become visible escapes (\n, \r, \t, \xHH, \u202e, \U000e0041), bytes that
// are no UTF-8 become \xHH, and a backslash of the text becomes \\, so no name reads as an escape.
// Anything taken from outside (labels, mount paths, program and file names) goes through it before
// it reaches a terminal or a log.
std::string visibleText(std::string_view text);
// The length of the longest start of `text` whose visibleText takes at most maxShownBytes; never
// ends inside a character.
size_t visiblePrefix(std::string_view text, size_t maxShownBytes);

// The time stamp of a log line: ISO 8601 in UTC to the second ("2025-03-01T14:07:09Z").
std::string logTimestamp(std::chrono::system_clock::time_point time);
// One log line: the time stamp, two blanks, the message and a line feed.
std::string logLine(std::chrono::system_clock::time_point time, std::string_view message);

// The whole content of a file, read with plain system calls (also /proc and sysfs files, which
// report no size); absent when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);
// The same for a file of /proc or /sys, read to its end. A file of many records (maps,
// mountinfo, a process's children) comes a page of records to a read, so a short read is not its
// end there.
std::optional<std::string> readProcessFile(const std::string& path);
// The same, `name` taken relative to the open folder `dir`.
std::optional<std::string> readProcessFile(int dir, const char* name);
// A file the kernel writes as one record (a process's stat, status, comm, cmdline or environ, a
// sysfs attribute): its whole text comes with the first read that has room for it, so a read that
// returns less than asked is the end, and no read is spent to learn it (a scan reads several such
// files for each holder). Never for a file of many records.
std::optional<std::string> readProcessRecord(const std::string& path);
std::optional<std::string> readProcessRecord(int dir, const char* name);

// Writes all of `bytes` to the descriptor, going on after interruptions; false on an error.
bool writeAll(int fd, std::string_view bytes);

// A per-user XDG base folder: $<variable> when it is absolute (a relative one is invalid and
// ignored), else <home>/<fallback> ("XDG_STATE_HOME", ".local/state").
std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome);

// Appends `text` to the file in one write sequence, creating the file and its folders as needed.
// With `noFollow` a symbolic link where the file belongs is refused (for writers running as root).
// Errors are swallowed: false says the text was not (fully) written.
bool appendToFile(const std::filesystem::path& file, std::string_view text, bool noFollow = false);

} // namespace quorvel
