#include "App/Cli/CliCommand.h"

#include <algorithm>

namespace quorvel {

namespace {

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Mount paths are absolute, so a word starting with "--" is an option wherever it stands.
bool isOption(const std::string& word) {
    return word.rfind("--", 0) == 0;
}

std::vector<std::string> pathWords(const std::vector<std::string>& words) {
    std::vector<std::string> paths;
    for (const auto& word : words)
        if (!isOption(word))
            paths.push_back(word);
    return paths;
}

} // namespace

CliCommand CliCommand::parse(const std::vector<std::string>& words) {
    CliCommand c;
    if (words.empty())
        return c;
    const std::string& command = words.front();
    const std::vector<std::string> args(words.begin() + 1, words.end());

    if (command == "--help" || command == "-h") {
        c.kind = Kind::help;
    } else if (command == "list") {
        c.kind = Kind::list;
    } else if (command == "scan") {
        const auto paths = pathWords(args);
        if (paths.empty())
            return c;
        c.kind = Kind::scan;
        c.mount = paths.front();
        c.files = contains(args, "--files");
    } else if (command == "eject") {
        const auto paths = pathWords(args);
        if (paths.empty())
            return c;
        c.kind = Kind::eject;
        c.mount = paths.front();
        c.closeSafe = contains(args, "--close-safe");
        c.closeAsk = contains(args, "--close-ask");
    } else if (command == "eject-all") {
        c.mounts = pathWords(args);
        if (c.mounts.empty())
            return c;
        c.kind = Kind::ejectAll;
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
        if (c.helper == HelperSub::selftest && args.size() > 1)
            c.testMount = args[1];
        c.kind = Kind::helper;
    } else if (command == "spotlight") {
        if (args.size() != 2 || (args[0] != "on" && args[0] != "off"))
            return c;
        c.kind = Kind::spotlight;
        c.on = args[0] == "on";
        c.mount = args[1];
    }
    return c;
}

} // namespace quorvel
