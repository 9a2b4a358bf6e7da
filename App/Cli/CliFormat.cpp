#include "App/Cli/CliFormat.h"

namespace quorvel::cliformat {

std::string usage() {
    return "usage: Quorvel --cli list | scan <mount> | eject <mount> [--close-safe] [--close-ask] "
           "| eject-all <mount> \u2026\n" +
           std::string(18, ' ') +
           "| helper status|register|unregister|version | indexing on|off <mount>\n";
}

std::string field(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return out;
}

std::string line(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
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
    return line({std::string(rawText(a.category)), a.rowID, std::to_string(a.holder.process.pid),
                 a.title, a.sentence});
}

std::string openFileLine(const OpenFile& f) {
    std::string fd = f.fd;
    if (f.access)
        fd += *f.access;
    return "    " + line({fd, f.type, f.path});
}

std::string dissenterField(std::optional<int32_t> pid) {
    return "dissenter=" + (pid ? std::to_string(*pid) : std::string("-"));
}

std::string busyLine(std::string_view word, std::optional<int32_t> pid,
                     const std::optional<std::string>& path) {
    return line({std::string(word), dissenterField(pid), path.value_or("")});
}

std::string blockedLine(const Assessment& a) {
    return line({"blocked", std::to_string(a.holder.process.pid), a.sentence});
}

std::string failedLine(const std::string& message) {
    return line({"failed", message});
}

std::string indexingLine(bool ok, const std::string& message) {
    return line({ok ? "ok" : "failed", message});
}

std::string scanNote(bool sawEverything, const std::optional<std::string>& incomplete) {
    std::string note = sawEverything ? "# scanned as root (helper)" : "# scanned as the user";
    if (incomplete)
        note += ", cut short: " + field(*incomplete);
    return note + "\n";
}

std::string cutShortCheckNote(const ResolverReport::CutShortCheck& check) {
    const bool closing = check.stage == ResolverReport::CutShortCheck::Stage::beforeClosing;
    return std::string("# looked again before ") + (closing ? "closing" : "forcing") +
           ", cut short: " + field(check.why) + "; nothing was " + (closing ? "closed" : "forced") +
           "\n";
}

} // namespace quorvel::cliformat
