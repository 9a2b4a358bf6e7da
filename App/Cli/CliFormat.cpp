/*
 * Builds the text the command-line mode prints: the usage texts, tab-separated records, and "#"
 * notes that end in a line feed. Every record builder passes its values through line, which runs
 * each one through field and so through visibleText. message first turns line breaks into blanks.
 * Record lines carry no line feed of their own.
 */
#include "App/Cli/CliFormat.h"

#include "Shared/Text.h"

namespace quorvel::cliformat {

std::string usage() {
    return "usage: Quorvel --cli list | scan <mount> | eject <mount> [--close-safe] [--close-ask] "
           "| eject-all <mount> \u2026\n" +
           std::string(18, ' ') +
           "| helper status|register|unregister|version | indexing on|off <mount>\n";
}

std::string programUsage() {
    // Seven spaces is the length of "usage: ", so each later "Quorvel" starts under the first one.
    const std::string indent(7, ' ');
    return "usage: Quorvel                  the tray app (needs a display)\n" + indent +
           "Quorvel --help | --version\n" + indent +
           "Quorvel --snapshot <out-dir> [<mount> \u2026]\n" + indent + "Quorvel --cli list\n" +
           indent + "Quorvel --cli scan <mount> [--files]\n" + indent +
           "Quorvel --cli eject <mount> [--close-safe] [--close-ask]\n" + indent +
           "Quorvel --cli eject-all <mount> \u2026\n" + indent +
           "Quorvel --cli indexing on|off <mount>\n" + indent +
           "Quorvel --cli helper status|register|unregister|version|selftest [<mount>]\n" + indent +
           "Quorvel --cli --help\n";
}

std::string field(std::string_view text) {
    return visibleText(text);
}

std::string message(std::string_view text) {
    // The view is copied because the line breaks are replaced in place; "\r\n" becomes two blanks.
    std::string flat(text);
    for (char& c : flat)
        if (c == '\n' || c == '\r')
            c = ' ';
    return visibleText(flat);
}

std::string line(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        // The tab goes only between fields, so an empty field still keeps its column. An empty
        // vector gives an empty string.
        if (i)
            out += '\t';
        out += field(fields[i]);
    }
    return out;
}

std::string driveLine(const std::string& name, const std::vector<std::string>& mountPaths,
                      const std::string& summary) {
    std::string joined;
    for (size_t i = 0; i < mountPaths.size(); ++i)
        joined += (i ? "," : "") + mountPaths[i];
    return line({name, joined, summary});
}

std::string holderRow(const Assessment& a) {
    // Columns in order: category, row ID, holder pid, title, sentence.
    return line({std::string(rawText(a.category)), a.rowID, std::to_string(a.holder.process.pid),
                 a.title, a.sentence});
}

std::string openFileLine(const OpenFile& f) {
    // The access letter is glued to the descriptor, so fd "3" with access "w" prints "3w".
    std::string fd = f.fd;
    if (f.access)
        fd += *f.access;
    // The four-space indent sits outside line, so it is not escaped.
    return "    " + line({fd, f.type, f.path});
}

std::string dissenterField(std::optional<int32_t> pid) {
    // An absent pid prints "dissenter=-", and pid 1234 prints "dissenter=1234".
    return "dissenter=" + (pid ? std::to_string(*pid) : std::string("-"));
}

std::string busyLine(std::string_view word, std::optional<int32_t> pid,
                     const std::optional<std::string>& path) {
    // An absent path still leaves an empty last field after its tab.
    return line({std::string(word), dissenterField(pid), path.value_or("")});
}

std::string blockedLine(const Assessment& a) {
    return line({"blocked", std::to_string(a.holder.process.pid), a.sentence});
}

std::string failedLine(const std::string& text) {
    // The text goes through message so that its line breaks cannot start a new record.
    return "failed\t" + message(text);
}

std::string indexingLine(bool ok, const std::string& text) {
    return std::string(ok ? "ok" : "failed") + "\t" + message(text);
}

std::string scanNote(bool sawEverything, const std::optional<std::string>& incomplete) {
    std::string note = sawEverything ? "# scanned as root (helper)" : "# scanned as the user";
    if (incomplete)
        note += ", cut short: " + message(*incomplete);
    return note + "\n";
}

std::string cutShortCheckNote(const ResolverReport::CutShortCheck& check) {
    // Only beforeClosing reads as closing; any other stage reads as forcing.
    const bool closing = check.stage == ResolverReport::CutShortCheck::Stage::beforeClosing;
    return std::string("# looked again before ") + (closing ? "closing" : "forcing") +
           ", cut short: " + message(check.why) + "; nothing was " +
           (closing ? "closed" : "forced") + "\n";
}

} // namespace quorvel::cliformat
