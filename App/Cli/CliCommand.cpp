#include "App/Cli/CliCommand.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace quorvel {

namespace {

// A word that starts with "-" is an option wherever it stands; a path that starts so is written
// "./-name", as for any other program.
bool isOption(const std::string& word) {
    return word.size() > 1 && word[0] == '-';
}

// The arguments split into the options this command knows and the other words; absent when an
// option is one it does not know.
struct Split {
    std::vector<std::string> options;
    std::vector<std::string> words;
    bool has(const std::string& option) const {
        return std::find(options.begin(), options.end(), option) != options.end();
    }
};

std::optional<Split> split(const std::vector<std::string>& args,
                           std::initializer_list<std::string_view> known) {
    Split out;
    for (const auto& word : args) {
        if (!isOption(word)) {
            out.words.push_back(word);
            continue;
        }
        if (std::find(known.begin(), known.end(), word) == known.end())
            return std::nullopt;
        out.options.push_back(word);
    }
    return out;
}

} // namespace

CliCommand CliCommand::parse(const std::vector<std::string>& words) {
    CliCommand c;
    if (words.empty())
        return c;
    const std::string& command = words.front();
    const std::vector<std::string> args(words.begin() + 1, words.end());

    if (command == "--help" || command == "-h") {
        if (args.empty())
            c.kind = Kind::help;
    } else if (command == "list") {
        // Words after it are ignored; an option it does not know is still a mistake.
        if (split(args, {}))
            c.kind = Kind::list;
    } else if (command == "scan") {
        const auto a = split(args, {"--files"});
        if (!a || a->words.size() != 1)
            return c;
        c.kind = Kind::scan;
        c.mount = a->words.front();
        c.files = a->has("--files");
    } else if (command == "eject") {
        const auto a = split(args, {"--close-safe", "--close-ask"});
        if (!a || a->words.size() != 1)
            return c;
        c.kind = Kind::eject;
        c.mount = a->words.front();
        c.closeSafe = a->has("--close-safe");
        c.closeAsk = a->has("--close-ask");
    } else if (command == "eject-all") {
        const auto a = split(args, {});
        if (!a || a->words.empty())
            return c;
        c.kind = Kind::ejectAll;
        c.mounts = a->words;
    } else if (command == "helper") {
        const std::string sub = args.empty() ? "status" : args.front();
        if (sub == "status")
            c.helper = HelperSub::status;
        else if (sub == "register")
            c.helper = HelperSub::registerHelper;
        else if (sub == "unregister")
            c.helper = HelperSub::unregisterHelper;
        else if (sub == "version")
            c.helper = HelperSub::version;
        else if (sub == "selftest")
            c.helper = HelperSub::selftest;
        else
            return c;
        // Only the self-test takes a word after its name, the volume to test with, and only
        // one: a second volume would not be tested. The others ignore the words after them,
        // though not an option they do not know.
        const auto a = split({args.begin() + std::min<size_t>(1, args.size()), args.end()}, {});
        if (!a || (c.helper == HelperSub::selftest && a->words.size() > 1))
            return c;
        if (c.helper == HelperSub::selftest && !a->words.empty())
            c.testMount = a->words.front();
        c.kind = Kind::helper;
    } else if (command == "indexing" || command == "spotlight") {
        if (args.size() != 2 || (args[0] != "on" && args[0] != "off") || isOption(args[1]))
            return c;
        c.kind = Kind::indexing;
        c.on = args[0] == "on";
        c.mount = args[1];
    }
    return c;
}

} // namespace quorvel
