/*
 * Text helpers for display, joining, trimming, log stamps and plain file I/O. visibleText and
 * visiblePrefix share forEachVisible, which walks the text one UTF-8 sequence at a time through
 * validUtf8Length, decodes each with codePoint and escapes what isHidden flags, so both agree on
 * how every piece is shown. The three file readers all go through readOpened and differ only in
 * whether a short read ends the file. appendToFile writes through writeAll, which retries
 * interrupted and partial writes.
 */
#include "Shared/Text.h"

#include "Shared/UniqueFd.h"
#include "Shared/Utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace quorvel {

namespace {

// Takes one sequence already checked by validUtf8Length, so the lead byte needs no checks; the
// size picks the bit pattern and any size past 3 is read as 4 bytes. Example: C3 A9 gives (0x03 <<
// 6) | 0x29 = 0xE9.
char32_t codePoint(std::string_view bytes) {
    const auto b = [&](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
    };
    switch (bytes.size()) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3:
        return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    }
}

// Characters that change how a line reads rather than what it says: controls, the
// bidirectional controls, and the invisible ones (zero-width spaces and joiners, the line and
// paragraph separators, the invisible operators, the byte-order mark and the tag characters).
bool isHidden(char32_t c) {
    // The range below 0x20 includes tab, line feed and carriage return, but forEachVisible tests
    // those first and gives them their short escapes.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff ||
           (c >= 0xe0000 && c <= 0xe007f);
}

// Hands each piece of the text to `emit` as it is written: its length in the text and its
// visible form. A backslash of the text is doubled, so that every other backslash begins an
// escape.
template <class Emit> void forEachVisible(std::string_view text, Emit&& emit) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = validUtf8Length(text, i);
        // Room for the longest escape, \U with 8 digits and the terminator; `shown` may point into
        // it, so emit must use a piece before the next one overwrites it.
        char escape[16];
        // A byte that starts no valid sequence is shown alone and the walk moves on by one byte,
        // so the valid bytes after it are still decoded.
        if (n == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
            if (!emit(1, std::string_view(escape)))
                return;
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, n);
        const char32_t c = codePoint(sequence);
        i += n;
        std::string_view shown = sequence;
        if (c == '\\')
            shown = "\\\\";
        else if (c == '\n')
            shown = "\\n";
        else if (c == '\r')
            shown = "\\r";
        else if (c == '\t')
            shown = "\\t";
        else if (isHidden(c)) {
            if (c < 0x80)
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            else if (c <= 0xffff)
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(c));
            shown = escape;
        }
        // A false from emit ends the walk; visiblePrefix uses this to stop at the first piece that
        // does not fit.
        if (!emit(n, shown))
            return;
    }
}

} // namespace

std::string visibleText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachVisible(text, [&](size_t, std::string_view shown) {
        out += shown;
        return true;
    });
    return out;
}

size_t visiblePrefix(std::string_view text, size_t maxShownBytes) {
    size_t length = 0, shownBytes = 0;
    // Counts whole pieces only, so the answer never splits a character or its escape. Example:
    // "a\tb" with 3 bytes allowed takes a (1 byte), then \t shown as 2 bytes, stops before b and
    // returns 2.
    forEachVisible(text, [&](size_t n, std::string_view shown) {
        if (shownBytes + shown.size() > maxShownBytes)
            return false;
        shownBytes += shown.size();
        length += n;
        return true;
    });
    return length;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    // An empty text or one of blanks only gives an empty string.
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string logTimestamp(std::chrono::system_clock::time_point time) {
    // Floored to whole seconds first, so the stamp shows the second the time falls in.
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(stamp, n);
}

std::string logLine(std::chrono::system_clock::time_point time, std::string_view message) {
    std::string line = logTimestamp(time);
    line += "  ";
    line += message;
    line += '\n';
    return line;
}

namespace {

// Reads an open file to its end and closes it. A file the kernel writes as one record gives its
// whole text to a read with room for it, so there a short read is the end; elsewhere only an
// empty read is.
std::optional<std::string> readOpened(UniqueFd fd, bool shortReadEnds) {
    // The caller passes the raw result of open, so a failed open arrives here as an empty
    // descriptor.
    if (!fd)
        return std::nullopt;
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        // A full buffer means more may follow in both modes. In record mode a shorter non-empty
        // read ends the file; otherwise only a read of 0 does. Example: a 300-byte stat file ends
        // after one read, where readFile spends a second read to get 0.
        if (n == static_cast<ssize_t>(sizeof buffer) || (n > 0 && !shortReadEnds))
            continue;
        fd.reset();
        // A read error drops whatever was read before it.
        if (n < 0)
            return std::nullopt;
        return out;
    }
}

} // namespace

std::optional<std::string> readFile(const std::string& path) {
    // Plain system calls: /proc files are read for every process of a scan.
    return readOpened(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), false);
}

std::optional<std::string> readProcessFile(const std::string& path) {
    // With AT_FDCWD, openat resolves a relative path from the working directory, as open does.
    return readProcessFile(AT_FDCWD, path.c_str());
}

std::optional<std::string> readProcessFile(int dir, const char* name) {
    return readOpened(UniqueFd(::openat(dir, name, O_RDONLY | O_CLOEXEC)), false);
}

std::optional<std::string> readProcessRecord(const std::string& path) {
    return readProcessRecord(AT_FDCWD, path.c_str());
}

std::optional<std::string> readProcessRecord(int dir, const char* name) {
    return readOpened(UniqueFd(::openat(dir, name, O_RDONLY | O_CLOEXEC)), true);
}

bool writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as failure, so the loop cannot spin without progress; empty
        // input writes nothing and answers true.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
    // Only an absolute value is taken; an empty or relative one falls through to the home folder.
    if (const char* value = std::getenv(variable); value && *value == '/')
        return value;
    // With neither HOME nor a password entry the base is the root, so the fallback becomes, for
    // example, /.local/state.
    std::string home = "/";
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    return std::filesystem::path(home) / fallbackUnderHome;
}

bool appendToFile(const std::filesystem::path& file, std::string_view text, bool noFollow) {
    std::error_code ec;
    // Folder errors are ignored here: a folder that is still missing makes the open below fail,
    // and the call answers false.
    std::filesystem::create_directories(file.parent_path(), ec);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    // The mode applies only when the file is created; O_APPEND puts each write at the file's
    // current end.
    const UniqueFd fd(::open(file.c_str(), flags, 0644));
    if (!fd)
        return false;
    return writeAll(fd.get(), text);
}

} // namespace quorvel
