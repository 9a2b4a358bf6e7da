/*
 * Reads a mountinfo text one line at a time, splits each line on blanks into fields, finds the
 * lone "-" that ends the optional fields, and fills a MountEntry from the fields before it and the
 * ones after it. A line is dropped whole when it has no "-", fewer than six fields before the "-"
 * or fewer than two after it, a device without a colon, or a number that does not parse. Paths,
 * the type and the source have their octal escapes undone; both option fields are kept as printed.
 * read only loads the file and hands the text to parse.
 */
#include "Shared/MountTable.h"

#include "Shared/Text.h"

#include <algorithm>
#include <sstream>

namespace quorvel::MountTable {

std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape is a backslash and exactly three octal digits, the first 0–3 so the value fits
        // a byte (3*64+7*8+7 = 255): "\040" gives 32, a blank. A backslash near the end or before
        // other characters is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += char((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                // Together with the loop's ++i this moves past all four characters.
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::vector<MountEntry> parse(std::string_view text) {
    std::vector<MountEntry> entries;
    // getline drops the line feeds, and ">>" splits on any run of whitespace, so no field holds a
    // raw blank; escaped ones stay escaped until unescape.
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;)
            fields.push_back(word);
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 ||
            fields.end() - dash < 3)
            continue;
        MountEntry entry;
        const std::string& device = fields[2];
        // The third field must be "major:minor"; without a colon the line is skipped.
        const size_t colon = device.find(':');
        if (colon == std::string::npos)
            continue;
        const auto id = parseWhole<int>(fields[0]);
        const auto parent = parseWhole<int>(fields[1]);
        const auto major = parseWhole<unsigned>(std::string_view(device).substr(0, colon));
        const auto minor = parseWhole<unsigned>(std::string_view(device).substr(colon + 1));
        if (!id || !parent || !major || !minor)
            continue;
        entry.mountId = *id;
        entry.parentId = *parent;
        entry.major = *major;
        entry.minor = *minor;
        entry.root = unescape(fields[3]);
        entry.mountPoint = unescape(fields[4]);
        entry.options = fields[5];
        entry.fsType = unescape(*(dash + 1));
        entry.source = unescape(*(dash + 2));
        // The optional fields lie between the sixth field and the "-"; when the "-" is the seventh
        // field this list is empty.
        entry.propagation.assign(fields.begin() + 6, dash);
        if (dash + 3 < fields.end())
            entry.superOptions = *(dash + 3);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<MountEntry> read(const std::string& path) {
    const auto text = readFile(path);
    return text ? parse(*text) : std::vector<MountEntry>{};
}

} // namespace quorvel::MountTable
