#include "App/Model/Sentences.h"

namespace quorvel::sentences {

std::string quoted(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

std::string quotedList(const std::vector<std::string>& names, size_t most) {
    std::vector<std::string> parts;
    // Counting one name would take as much room as naming it.
    const size_t named = names.size() > most && names.size() - most > 1 ? most : names.size();
    for (size_t i = 0; i < named; ++i)
        parts.push_back(quoted(names[i]));
    if (named < names.size())
        parts.push_back(std::to_string(names.size() - named) + " more");
    return Drive::listNames(parts);
}

std::vector<std::string> volumeNames(const std::vector<Drive>& drives) {
    std::vector<std::string> names;
    for (const Drive& drive : drives)
        for (const Volume& volume : drive.volumes)
            names.push_back(volume.name);
    return names;
}

bool several(const std::vector<Drive>& drives) {
    return volumeNames(drives).size() > 1;
}

std::string safeToUnplug(const std::vector<Drive>& drives) {
    return quotedList(volumeNames(drives), namedAtMost) + (several(drives) ? " are" : " is") +
           " safe to unplug";
}

std::string forceMessage(const Drive& drive, bool nothingWriting) {
    const bool many = several({drive});
    const std::string them = many ? "them" : "it";
    // Only a whole check may say that nothing writes.
    std::string message =
        nothingWriting
            ? "Nothing is writing to " + them + " right now, so the risk is low."
            : "Quorvel can't see what is holding " + them + ", so it couldn't check for writing.";
    message += " Programs still using " + them + " may lose what they have open from the drive.";
    for (const Volume& volume : drive.volumes)
        if (volume.format == "ExFAT") {
            message +=
                " ExFAT drives are the least forgiving if something does write at that moment.";
            break;
        }
    return message + " Only do this if you can't close them.";
}

std::string systemCouldntEject(const Drive& drive, const std::string& reason) {
    return std::string("The system couldn't eject ") + (several({drive}) ? "them" : "it") + ": " +
           reason;
}

} // namespace quorvel::sentences
