#include "Shared/LsofParser.h"

#include "Shared/Text.h"
#include "Shared/Utf8.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace quorvel {

namespace {

// Magnitude and sign of a strict decimal: an optional sign, then one or more digits, nothing else.
// Overlong numbers report a magnitude beyond any 32-bit range.
struct Decimal {
    bool negative = false;
    uint64_t magnitude = 0;
};

std::optional<Decimal> readDecimal(std::string_view v) {
    Decimal d;
    size_t i = 0;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        d.negative = v[0] == '-';
        i = 1;
    }
    if (i == v.size())
        return std::nullopt;
    constexpr uint64_t tooLarge = uint64_t(1) << 40;
    for (; i < v.size(); ++i) {
        const unsigned digit = static_cast<unsigned char>(v[i]) - '0';
        if (digit > 9)
            return std::nullopt;
        if (d.magnitude < tooLarge)
            d.magnitude = d.magnitude * 10 + digit;
    }
    return d;
}

std::optional<int32_t> readInt32(std::string_view v) {
    const auto d = readDecimal(v);
    if (!d)
        return std::nullopt;
    constexpr uint64_t maxPositive = std::numeric_limits<int32_t>::max();
    if (d->negative) {
        if (d->magnitude > maxPositive + 1)
            return std::nullopt;
        return static_cast<int32_t>(-static_cast<int64_t>(d->magnitude));
    }
    if (d->magnitude > maxPositive)
        return std::nullopt;
    return static_cast<int32_t>(d->magnitude);
}

std::optional<uint32_t> readUInt32(std::string_view v) {
    const auto d = readDecimal(v);
    if (!d || d->magnitude > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    if (d->negative && d->magnitude != 0)
        return std::nullopt;
    return static_cast<uint32_t>(d->magnitude);
}

// Length of a horizontal blank at the start (`fromEnd` false) or end of `v`, 0 if none: ASCII
// space and tab, and the Unicode space separators in UTF-8.
size_t blankLength(std::string_view v, bool fromEnd) {
    if (v.empty())
        return 0;
    const char edge = fromEnd ? v.back() : v.front();
    if (edge == ' ' || edge == '\t')
        return 1;
    static constexpr std::string_view wide[] = {
        "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
    if (static_cast<unsigned char>(edge) < 0x80)
        return 0;
    for (std::string_view w : wide)
        if (fromEnd ? v.ends_with(w) : v.starts_with(w))
            return w.size();
    return 0;
}

std::string_view trimBlanks(std::string_view v) {
    while (size_t n = blankLength(v, false))
        v.remove_prefix(n);
    while (size_t n = blankLength(v, true))
        v.remove_suffix(n);
    return v;
}

// O_PATH in the file flags lsof prints as "G0x…;…": a descriptor that only names a file and can
// neither read nor write it, though lsof gives it access "u".
bool flagsSayPathOnly(std::string_view value) {
    value = value.substr(0, value.find(';'));
    if (!value.starts_with("0x") && !value.starts_with("0X"))
        return false;
    value.remove_prefix(2);
    uint64_t flags = 0;
    for (char c : value) {
        const int d = hexDigit(c);
        if (d < 0 || flags >> 60)
            return false;
        flags = flags << 4 | static_cast<unsigned>(d);
    }
    constexpr uint64_t oPath = 010000000;
    return (flags & oPath) != 0;
}

// One character of a printed name that is not a caret pair: the byte it stands for and the
// length of its text. lsof doubles a backslash of a name, so one that starts no escape stands as
// it is.
struct Unit {
    char byte;
    size_t length;
    bool escapedByte; // given as \xNN: maybe not UTF-8 of its own
};

Unit unitAt(std::string_view v, size_t i) {
    const char c = v[i];
    if (c != '\\' || i + 1 >= v.size())
        return {c, 1, false};
    switch (v[i + 1]) {
    case '\\':
        return {'\\', 2, false};
    case 'n':
        return {'\n', 2, false};
    case 't':
        return {'\t', 2, false};
    case 'r':
        return {'\r', 2, false};
    case 'b':
        return {'\b', 2, false};
    case 'f':
        return {'\f', 2, false};
    case 'x':
        if (i + 3 < v.size() && hexDigit(v[i + 2]) >= 0 && hexDigit(v[i + 3]) >= 0)
            return {static_cast<char>(hexDigit(v[i + 2]) * 16 + hexDigit(v[i + 3])), 4, true};
        return {c, 1, false};
    default:
        return {c, 1, false};
    }
}

// The control byte a caret at `i` may stand for with the character after it. lsof writes NUL,
// which no name holds, and \b, \t, \n, \f and \r otherwise, so "^@", "^H", "^I", "^J", "^L"
// and "^M" are carets as they stand. "^?" may be DEL.
std::optional<char> controlAt(std::string_view v, size_t i) {
    if (v[i] != '^' || i + 1 >= v.size())
        return std::nullopt;
    const char next = v[i + 1];
    if (next == '?')
        return '\x7f';
    if (next < 'A' || next > '_' || next == 'H' || next == 'I' || next == 'J' || next == 'L' ||
        next == 'M')
        return std::nullopt;
    return static_cast<char>(next - '@');
}

void addReadings(std::string_view printed, size_t i, std::string prefix,
                 std::vector<std::string>& out, size_t limit) {
    while (i < printed.size()) {
        if (const auto control = controlAt(printed, i)) {
            addReadings(printed, i + 1, prefix + '^', out, limit);
            if (out.size() < limit)
                addReadings(printed, i + 2, prefix + *control, out, limit);
            return;
        }
        const Unit unit = unitAt(printed, i);
        prefix.push_back(unit.byte);
        i += unit.length;
    }
    if (out.size() < limit)
        out.push_back(std::move(prefix));
}

// Values stay views into the text until a record is finished, so skipped lines and dropped files
// cost no allocation.
struct PendingFile {
    std::string_view fd;
    std::optional<char> access;
    std::string_view type;
    std::string_view path;
    bool pathOnly = false;
};

struct PendingProcess {
    int32_t pid = 0;
    std::string_view command;
    std::optional<uint32_t> uid;
    std::optional<int32_t> ppid;
    std::vector<OpenFile> files;
};

} // namespace

std::vector<LsofProcess> LsofParser::parse(std::string_view text, const NameCheck& check) {
    std::vector<LsofProcess> result;
    std::optional<PendingProcess> process;
    std::optional<PendingFile> file;

    const auto nameOf = [&](std::string_view printed) {
        // Only a name with a caret can mean two; most have none.
        if (check && mayMeanTwo(printed))
            if (auto name = check(process->pid, file->fd, printed))
                return std::move(*name);
        return decodeName(printed);
    };
    const auto finishFile = [&] {
        if (file && !file->path.empty() && process)
            process->files.emplace_back(std::string(file->fd),
                                        file->pathOnly ? std::nullopt : file->access,
                                        std::string(file->type), nameOf(file->path));
        file.reset();
    };
    const auto finishProcess = [&] {
        finishFile();
        if (process)
            result.emplace_back(process->pid, decodeName(process->command), process->uid,
                                process->ppid, std::move(process->files));
        process.reset();
    };

    const char* cursor = text.data();
    const char* const end = cursor + text.size();
    while (cursor < end) {
        const auto* lf = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
        const char* lineEnd = lf ? lf : end;
        const std::string_view line(cursor, static_cast<size_t>(lineEnd - cursor));
        cursor = lf ? lf + 1 : end;
        if (line.empty())
            continue;

        const std::string_view value = line.substr(1);
        switch (line[0]) {
        case 'p':
            finishProcess();
            if (const auto pid = readInt32(value)) {
                process.emplace();
                process->pid = *pid;
            }
            break;
        case 'c':
            if (process)
                process->command = value;
            break;
        case 'R':
            if (process)
                process->ppid = readInt32(value);
            break;
        case 'u':
            if (process)
                process->uid = readUInt32(value);
            break;
        case 'f':
            finishFile();
            file = PendingFile{value, std::nullopt, {}, {}, false};
            break;
        case 'a':
            if (file) {
                const std::string_view trimmed = trimBlanks(value);
                file->access = trimmed.empty() ? std::nullopt : std::optional<char>(trimmed[0]);
            }
            break;
        case 't':
            if (file)
                file->type = value;
            break;
        case 'G':
            if (file)
                file->pathOnly = flagsSayPathOnly(value);
            break;
        case 'n':
            if (file)
                file->path = value;
            break;
        default:
            break;
        }
    }
    finishProcess();
    return result;
}

std::string LsofParser::decodeName(std::string_view value) {
    if (value.find('\\') == std::string_view::npos)
        return std::string(value);
    std::string out;
    out.reserve(value.size());
    bool escapedBytes = false;
    for (size_t i = 0; i < value.size();) {
        const Unit unit = unitAt(value, i);
        out.push_back(unit.byte);
        escapedBytes = escapedBytes || unit.escapedByte;
        i += unit.length;
    }
    // Bytes given as \xNN are a name in any encoding; the records hold UTF-8.
    if (escapedBytes)
        repairUtf8InPlace(out);
    return out;
}

bool LsofParser::mayMeanTwo(std::string_view printed) {
    for (size_t i = printed.find('^'); i != std::string_view::npos; i = printed.find('^', i + 1))
        if (controlAt(printed, i))
            return true;
    return false;
}

std::vector<std::string> LsofParser::readings(std::string_view printed, size_t limit) {
    std::vector<std::string> out;
    if (limit > 0)
        addReadings(printed, 0, {}, out, limit);
    return out;
}

bool LsofParser::canMean(std::string_view printed, std::string_view name) {
    // A name's byte at a caret pair is either the caret or the control byte, never both: one walk.
    size_t at = 0;
    for (size_t i = 0; i < printed.size();) {
        if (at == name.size())
            return false;
        if (const auto control = controlAt(printed, i); control && name[at] != '^') {
            if (name[at] != *control)
                return false;
            i += 2;
            ++at;
            continue;
        }
        const Unit unit = unitAt(printed, i);
        if (name[at] != unit.byte)
            return false;
        i += unit.length;
        ++at;
    }
    return at == name.size();
}

std::optional<int32_t> LsofParser::pidOf(std::string_view line) {
    if (line.empty() || line[0] != 'p')
        return std::nullopt;
    return readInt32(line.substr(1));
}

std::string_view LsofParser::completeLines(std::string_view text) {
    const size_t last = text.rfind('\n');
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

} // namespace quorvel
