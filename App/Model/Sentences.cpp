/*
 * Builds the user-facing sentences about drives and ejects, and makes names fit to display. Every
 * name passes through shownName, which replaces control and bidirectional-formatting characters
 * and isolates right-to-left text; quoted wraps text in curly quotes, and Drive::listNames joins
 * several names into one.
 */
#include "App/Model/Sentences.h"

#include <QList>

namespace quorvel::sentences {

// Each code point below 0x20 becomes its glyph in the Control Pictures block, so a tab (0x09)
// becomes U+2409, and DEL becomes U+2421; C1 controls and the bidi marks, embeddings, overrides
// and isolates become U+FFFD so a name cannot reorder the text around it. If any kept character is
// strongly right-to-left, the result is wrapped in U+2068 and U+2069, the two units the reserve
// leaves room for.
QString shownName(const QString& name) {
    QString out;
    out.reserve(name.size() + 2);
    bool rightToLeft = false;
    for (const char32_t c : name.toUcs4()) {
        if (c < 0x20) {
            out += QChar(char16_t(0x2400 + c)); // the control pictures block
        } else if (c == 0x7f) {
            out += QChar(char16_t(0x2421));
        } else if ((c >= 0x80 && c < 0xa0) || c == 0x061c || c == 0x200e || c == 0x200f ||
                   (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
            out += QChar(QChar::ReplacementCharacter);
        } else {
            const QChar::Direction d = QChar::direction(c);
            rightToLeft = rightToLeft || d == QChar::DirR || d == QChar::DirAL;
            out += QString::fromUcs4(&c, 1);
        }
    }
    if (rightToLeft)
        return QChar(char16_t(0x2068)) + out + QChar(char16_t(0x2069));
    return out;
}

// Decodes the bytes as UTF-8 before cleaning and re-encodes the result as UTF-8.
std::string shownName(std::string_view name) {
    return shownName(QString::fromUtf8(name.data(), qsizetype(name.size()))).toStdString();
}

std::string quoted(const std::string& text) {
    return "\u201c" + text + "\u201d";
}

namespace {

std::vector<std::string> shownVolumeNames(const Drive& drive) {
    std::vector<std::string> names;
    names.reserve(drive.volumes.size());
    for (const Volume& volume : drive.volumes)
        names.push_back(shownName(volume.name));
    return names;
}

} // namespace

std::string driveName(const Drive& drive) {
    return Drive::listNames(shownVolumeNames(drive));
}

std::string quotedVolumeNames(const Drive& drive) {
    std::vector<std::string> names = shownVolumeNames(drive);
    for (auto& name : names)
        name = quoted(name);
    return Drive::listNames(names);
}

// The verb follows the volume count: one volume, or none, takes "is", two or more take "are".
std::string safeToUnplug(const Drive& drive) {
    return quoted(driveName(drive)) + (drive.volumes.size() < 2 ? " is" : " are") +
           " safe to unplug";
}

// A full success names the drive, quoted, only when exactly one was eligible; a partial one lists
// the ejected drives unquoted, two ejected taking "are", and nothing ejected gives no summary at
// all.
std::optional<std::string> ejectAllSummary(size_t eligible, const std::vector<Drive>& ejected,
                                           bool everythingWent) {
    std::vector<std::string> names;
    for (const Drive& drive : ejected)
        names.push_back(driveName(drive));
    const std::string namesText = Drive::listNames(names);
    if (everythingWent)
        return eligible == 1 ? quoted(namesText) + " is safe to unplug"
                             : "All drives are safe to unplug";
    if (ejected.empty())
        return std::nullopt;
    return namesText + (ejected.size() == 1 ? " is" : " are") + " safe to unplug";
}

std::string couldntEject(const Drive& drive) {
    return "Couldn't eject " + quoted(driveName(drive));
}

std::string couldntEject(const std::string& name) {
    return "Couldn't eject " + quoted(shownName(name));
}

std::string ejectToolTip(const Drive& drive) {
    return "Eject " + quoted(driveName(drive)) +
           (drive.volumes.size() >= 2 ? " (they're on one disk)" : "");
}

// The ExFAT warning is added at most once, at the first ExFAT volume, however many the drive has.
std::string forceMessage(const Drive& drive, bool nothingWriting) {
    // Only a whole check may say that nothing writes.
    std::string message = nothingWriting
                              ? "Nothing is writing to it right now, so the risk is low."
                              : "Quorvel can't see what is holding it, so it couldn't check for "
                                "writing.";
    message += " Programs still using it may lose what they have open from the drive.";
    for (const Volume& volume : drive.volumes)
        if (volume.format == "ExFAT") {
            message +=
                " ExFAT drives are the least forgiving if something does write at that moment.";
            break;
        }
    return message + " Only do this if you can't close them.";
}

std::string systemCouldntEject(const std::string& reason) {
    return "The system couldn't eject it: " + reason;
}

} // namespace quorvel::sentences
