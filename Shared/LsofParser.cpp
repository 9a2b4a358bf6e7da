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

std::vector<LsofProcess> LsofParser::parse(std::string_view text) {
    std::vector<LsofProcess> result;
    std::optional<PendingProcess> process;
    std::optional<PendingFile> file;

    const auto finishFile = [&] {
        if (file && !file->path.empty() && process)
            process->files.emplace_back(std::string(file->fd),
                                        file->pathOnly ? std::nullopt : file->access,
                                        std::string(file->type), decodeName(file->path));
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
    if (value.find_first_of("\\^") == std::string_view::npos)
        return std::string(value);
    std::string out;
    out.reserve(value.size());
    bool rawBytes = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const char next = i + 1 < value.size() ? value[i + 1] : '\0';
        if (c == '^' && ((next >= '@' && next <= '_') || next == '?')) {
            out.push_back(next == '?' ? '\x7f' : static_cast<char>(next - '@'));
            ++i;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        switch (next) {
        case '\\':
            out.push_back('\\');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'x':
            if (i + 3 < value.size() && hexDigit(value[i + 2]) >= 0 &&
                hexDigit(value[i + 3]) >= 0) {
                out.push_back(
                    static_cast<char>(hexDigit(value[i + 2]) * 16 + hexDigit(value[i + 3])));
                i += 3;
                rawBytes = true;
                continue;
            }
            out.push_back(c); // not an escape: kept as it stands
            continue;
        default:
            out.push_back(c);
            continue;
        }
        ++i;
    }
    // Bytes given as \xNN are a name in any encoding; the records hold UTF-8.
    if (rawBytes)
        repairUtf8InPlace(out);
    return out;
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
