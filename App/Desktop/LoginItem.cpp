#include "App/Desktop/LoginItem.h"

#include "Shared/FileSystem.h"
#include "Shared/ProgramPaths.h"
#include "Shared/Text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel {

namespace {

std::string errorText(int error) {
    return std::generic_category().message(error);
}

std::filesystem::path configHome() {
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config";
}

// One argument of an Exec line: quoted when it holds anything but plain characters, with the
// characters that quoting reserves escaped; then every backslash doubled for the string value,
// and '%' doubled because it starts a field code.
std::string execValue(const std::string& program) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string argument;
    if (program.find_first_of(reserved) == std::string::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    std::string value;
    for (char c : argument) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else if (c == '\n')
            value += "\\n";
        else
            value += c;
    }
    return value;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Hidden=true in the [Desktop Entry] group.
bool saysHidden(std::istream& in) {
    bool inEntry = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        if (text.empty() || text.front() == '#')
            continue;
        if (text.front() == '[') {
            inEntry = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (inEntry && equals != std::string::npos && trim(text.substr(0, equals)) == "Hidden")
            return trim(text.substr(equals + 1)) == "true";
    }
    return false;
}

} // namespace

std::filesystem::path LoginItem::entryPath() {
    return configHome() / "autostart" / "quorvel.desktop";
}

bool LoginItem::isEnabled() {
    // Read close-on-exec (an ifstream's descriptor is not): children start on other threads.
    const auto text = readFile(entryPath().string());
    if (!text)
        return false;
    std::istringstream in(*text);
    return !saysHidden(in);
}

std::string LoginItem::entryText(const std::filesystem::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvel\n"
           "Comment=Makes unplugging external drives safe\n"
           "Exec=" +
           execValue(program.string()) +
           "\n"
           "Icon=quorvel\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> LoginItem::set(bool enabled) {
    // The window program runs the app, but a user starts Quorvel, which starts it.
    const std::string program = ProgramPaths::userProgramFor(ProgramPaths::ownProgram());
    if (program.empty())
        return std::string("cannot read the path of this program");
    return set(enabled, program);
}

std::optional<std::string> LoginItem::set(bool enabled, const std::filesystem::path& program) {
    const auto file = entryPath();
    if (!enabled) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return errorText(errno);
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        return ec.message();
    if (const auto error = replaceFile(file, entryText(program), 0644))
        return error.message();
    return std::nullopt;
}

} // namespace quorvel
