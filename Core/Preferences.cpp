#include "Core/Preferences.h"

#include "Core/Drive.h"
#include "Shared/FileSystem.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Parses exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, size_t& pos, size_t count) {
    // pos moves only when all `count` digits are present; four digits reach at most 9999, so
    // `value` cannot overflow.
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// Consumes `c` only when it is next, so callers can try alternatives such as 'T' then 't'.
bool expect(std::string_view text, size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

// ---- Store

Preferences::Store::Store(fs::path file, FileCalls calls)
    : file_(std::move(file)), calls_(std::move(calls)) {
    // Empty calls fall back to the real system calls; tests can pass their own to force failures.
    if (!calls_.open)
        calls_.open = [](const char* path, int flags) { return ::open(path, flags); };
    if (!calls_.read)
        calls_.read = [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); };
    if (!calls_.renameNoReplace)
        calls_.renameNoReplace = [](const char* from, const char* to) {
            // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting an
            // existing copy.
            return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
        };
}

void Preferences::Store::setTroubleHandler(TroubleHandler handler) {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

// The handler is copied out and called with no lock held, so it can replace itself without
// deadlocking on handlerMutex_.
void Preferences::Store::report(const std::vector<Trouble>& troubles) const {
    if (troubles.empty())
        return;
    TroubleHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = handler_;
    }
    if (handler)
        for (const auto& trouble : troubles)
            handler(trouble);
}

Preferences::Store::Read Preferences::Store::readObject() const {
    Read read;
    // An open or read that fails says nothing of the text: the file may be sound (no permission
    // for now, no descriptor left, an I/O error), so it is only unreadable, not broken.
    const UniqueFd fd(calls_.open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A missing file is the normal first start: neither unreadable nor broken.
        if (errno != ENOENT)
            read.unreadable = std::generic_category().message(errno);
        return read;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = calls_.read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            read.unreadable = std::generic_category().message(errno);
        break;
    }
    if (read.unreadable)
        return read;
    // Parsing without exceptions yields a discarded value for bad text.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        read.broken = "it isn't valid JSON";
    else if (!parsed.is_object())
        read.broken = "it isn't a JSON object";
    else
        read.object = std::move(parsed);
    return read;
}

// toldUnreadable_ is a one-shot flag.
void Preferences::Store::noteUnreadable(const Read& read, std::vector<Trouble>& troubles) const {
    // Every access reads the file: the user hears of it once, not on every look. A look before
    // anyone listens (at start) does not use that up.
    if (!read.unreadable || toldUnreadable_)
        return;
    {
        std::lock_guard lock(handlerMutex_);
        if (!handler_)
            return;
    }
    // Set only once a handler exists to hear the trouble.
    toldUnreadable_ = true;
    troubles.push_back({Trouble::Kind::unreadable, *read.unreadable, {}});
}

std::optional<std::string> Preferences::Store::writeObject(const json& object) const {
    std::error_code ec;
    const fs::path folder = file_.parent_path();
    if (!folder.empty())
        fs::create_directories(folder, ec);
    // The error handler replaces invalid UTF-8 instead of throwing; the file is indented by two
    // spaces and ends in a newline.
    const std::string bytes = object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // Errors from create_directories are not checked; a missing folder surfaces here as a failed
    // replace.
    if (const auto error = replaceFile(file_, bytes, 0644))
        return error.message();
    return std::nullopt;
}

std::optional<fs::path> Preferences::Store::moveAside(const std::string& reason,
                                                      std::vector<Trouble>& troubles) const {
    // The stamp is in UTC, so the names of the copies sort by time whatever the local zone.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file_.string() + ".bad-" + stamp;
    // Never replace an earlier copy: a second bad file in the same second gets a number.
    int error = EEXIST;
    // Tries the base name, then "-2" up to "-99", and stops at the first error that is not EEXIST.
    for (int n = 1; n < 100 && error == EEXIST; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (renameAside(aside) == 0) {
            troubles.push_back({Trouble::Kind::setAside, reason, aside});
            return aside;
        }
        error = errno;
    }
    // Reached when every name was taken or a rename failed for another reason; the file stays
    // where it is.
    troubles.push_back({Trouble::Kind::writeFailed,
                        "it can't be read (" + reason + ") and couldn't be moved aside: " +
                            std::generic_category().message(error),
                        {}});
    return std::nullopt;
}

int Preferences::Store::renameAside(const std::string& aside) const {
    if (calls_.renameNoReplace(file_.c_str(), aside.c_str()) == 0)
        return 0;
    // EINVAL is taken to mean the flag was refused; any other failure is passed up with its errno.
    if (errno != EINVAL)
        return -1;
    // Some network file systems refuse the flag. The caller holds the lock beside the file, so
    // no other writer of ours makes a copy between this look and the plain rename.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) {
        // An existing copy is reported as EEXIST so moveAside moves on to the next number.
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    // Without the flag, a plain rename would replace a copy made after the lstat check.
    return ::rename(file_.c_str(), aside.c_str());
}

// The file is read under mutex_, and trouble is reported only after it is released.
std::optional<json> Preferences::Store::value(const std::string& key) const {
    std::vector<Trouble> troubles;
    json object;
    {
        std::lock_guard lock(mutex_);
        Read read = readObject();
        noteUnreadable(read, troubles);
        object = std::move(read.object);
    }
    report(troubles);
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return *it;
}

bool Preferences::Store::setValue(const std::string& key, std::optional<json> value) {
    // A nullopt value erases the key.
    return modify(key, [&](std::optional<json>& stored) { stored = std::move(value); });
}

namespace {

// An exclusive lock on "<file>.lock", shared with other processes, held until the descriptor
// closes; none when it cannot be taken.
UniqueFd lockBeside(const fs::path& file, std::string& why) {
    std::error_code ec;
    if (const fs::path folder = file.parent_path(); !folder.empty())
        fs::create_directories(folder, ec);
    const std::string lockPath = file.string() + ".lock";
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) {
        why = std::generic_category().message(errno);
        return {};
    }
    int locked;
    // flock blocks until the lock is held and is retried when a signal interrupts it.
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        why = std::generic_category().message(errno);
        return {};
    }
    return fd;
}

} // namespace

std::optional<fs::path> Preferences::Store::setAsideIfBroken() {
    std::vector<Trouble> troubles;
    std::optional<fs::path> aside;
    {
        std::lock_guard lock(mutex_);
        // Cheap check first: most starts find a sound file.
        if (const auto first = readObject(); !first.broken) {
            noteUnreadable(first, troubles);
        } else {
            std::string why;
            const UniqueFd fileLock = lockBeside(file_, why);
            if (!fileLock) {
                troubles.push_back({Trouble::Kind::writeFailed, "couldn't lock it: " + why, {}});
            } else {
                const auto read = readObject();
                noteUnreadable(read, troubles);
                // Moved aside only if still broken under the lock.
                if (read.broken)
                    aside = moveAside(*read.broken, troubles);
            }
        }
    }
    report(troubles);
    return aside;
}

bool Preferences::Store::modify(const std::string& key,
                                const std::function<void(std::optional<json>&)>& change) {
    std::vector<Trouble> troubles;
    bool saved = false;
    {
        std::lock_guard lock(mutex_);
        // Another process (a second window, the command line) may change the file at the same
        // time: read, change and replace under an exclusive lock on a file beside it, or one of
        // the two changes is lost.
        std::string why;
        const UniqueFd fileLock = lockBeside(file_, why);
        if (!fileLock) {
            troubles.push_back({Trouble::Kind::writeFailed, "couldn't lock it: " + why, {}});
        } else {
            Read read = readObject();
            noteUnreadable(read, troubles);
            // A file that could not be read stays as it is; one whose text is no settings is kept
            // aside. Neither is written over.
            if (!read.unreadable && (!read.broken || moveAside(*read.broken, troubles))) {
                json& object = read.object;
                std::optional<json> current;
                if (const auto it = object.find(key); it != object.end())
                    current = *it;
                // `change` sees nullopt when the key is absent; leaving it nullopt removes the
                // key.
                change(current);
                if (current)
                    object[key] = std::move(*current);
                else
                    object.erase(key);
                if (const auto error = writeObject(object))
                    troubles.push_back({Trouble::Kind::writeFailed, *error, {}});
                else
                    saved = true;
            }
        }
    }
    report(troubles);
    return saved;
}

std::optional<bool> Preferences::Store::boolValue(const std::string& key) const {
    const auto v = value(key);
    // A stored value of another JSON type counts as absent, so callers get their default.
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

bool Preferences::Store::setBool(const std::string& key, bool v) {
    return setValue(key, json(v));
}

// ---- Preferences

Preferences::Preferences(const fs::path& folder)
    : d_(std::make_shared<Store>(folder / "settings.json")) {}

Preferences::Preferences(std::shared_ptr<Store> store) : d_(std::move(store)) {}

Preferences& Preferences::shared() {
    // A function-local static, built once even when first reached from several threads.
    static Preferences instance(defaultFolder());
    return instance;
}

fs::path Preferences::defaultFolder() {
    return xdgFolder("XDG_CONFIG_HOME", ".config") / "quorvel";
}

bool Preferences::hotKeyEnabled() const {
    // Unset or not a boolean: the hot key is on, while onboarding and the welcome below count as
    // not done.
    return d_->boolValue(hotKeyEnabledKey).value_or(true);
}

bool Preferences::setHotKeyEnabled(bool enabled) {
    return d_->setBool(hotKeyEnabledKey, enabled);
}

bool Preferences::onboardingDone() const {
    return d_->boolValue(onboardingDoneKey).value_or(false);
}

bool Preferences::setOnboardingDone(bool done) {
    return d_->setBool(onboardingDoneKey, done);
}

bool Preferences::welcomeShown() const {
    return d_->boolValue(welcomeShownKey).value_or(false);
}

bool Preferences::setWelcomeShown(bool shown) {
    return d_->setBool(welcomeShownKey, shown);
}

namespace {

// All or nothing: one non-string item discards the whole set, and a non-array gives an empty set.
std::set<std::string> toSet(const std::optional<json>& stored) {
    std::set<std::string> out;
    if (!stored || !stored->is_array())
        return out;
    for (const auto& item : *stored) {
        if (!item.is_string())
            return {};
        out.insert(item.get<std::string>());
    }
    return out;
}

// Sorted ascending by code point (std::set orders UTF-8 bytes, which is code-point order).
json toArray(const std::set<std::string>& values) {
    json array = json::array();
    for (const auto& v : values)
        array.push_back(v);
    return array;
}

} // namespace

std::set<std::string> Preferences::readSet(const std::string& key) const {
    return toSet(d_->value(key));
}

bool Preferences::writeSet(const std::string& key, const std::set<std::string>& values) {
    return d_->setValue(key, toArray(values));
}

// Read, change and write happen in one locked modify. A stored value that is not a string array
// starts out empty and is replaced.
bool Preferences::modifySet(const std::string& key,
                            const std::function<void(std::set<std::string>&)>& change) {
    return d_->modify(key, [&](std::optional<json>& stored) {
        auto values = toSet(stored);
        change(values);
        stored = toArray(values);
    });
}

std::set<std::string> Preferences::skipInEjectAll() const {
    return readSet(skipInEjectAllKey);
}

bool Preferences::setSkipInEjectAll(const std::set<std::string>& names) {
    return writeSet(skipInEjectAllKey, names);
}

bool Preferences::modifySkipInEjectAll(const std::function<void(std::set<std::string>&)>& change) {
    return modifySet(skipInEjectAllKey, change);
}

// A drive is skipped when any one of its volumes' names is in the set.
bool Preferences::isSkippedInEjectAll(const Drive& drive) const {
    const auto skipped = skipInEjectAll();
    return std::any_of(drive.volumes.begin(), drive.volumes.end(),
                       [&](const auto& volume) { return skipped.contains(volume.name); });
}

std::set<std::string> Preferences::alwaysClose() const {
    return readSet(alwaysCloseKey);
}

bool Preferences::setAlwaysClose(const std::set<std::string>& rules) {
    return writeSet(alwaysCloseKey, rules);
}

bool Preferences::modifyAlwaysClose(const std::function<void(std::set<std::string>&)>& change) {
    return modifySet(alwaysCloseKey, change);
}

namespace {

// Like toSet, all or nothing: one non-string or unparseable date drops the whole map.
std::map<std::string, Preferences::Date> toDateMap(const std::optional<json>& stored) {
    std::map<std::string, Preferences::Date> out;
    if (!stored || !stored->is_object())
        return out;
    for (const auto& [name, value] : stored->items()) {
        if (!value.is_string())
            return {};
        const auto date = Preferences::parseDate(value.get<std::string>());
        if (!date)
            return {};
        out.emplace(name, *date);
    }
    return out;
}

json toDateObject(const std::map<std::string, Preferences::Date>& dates) {
    json object = json::object();
    for (const auto& [name, date] : dates)
        object[name] = Preferences::formatDate(date);
    return object;
}

} // namespace

std::map<std::string, Preferences::Date> Preferences::spotlightOff() const {
    return toDateMap(d_->value(spotlightOffKey));
}

bool Preferences::setSpotlightOff(const std::map<std::string, Date>& drives) {
    return d_->setValue(spotlightOffKey, toDateObject(drives));
}

bool Preferences::modifySpotlightOff(
    const std::function<void(std::map<std::string, Date>&)>& change) {
    return d_->modify(spotlightOffKey, [&](std::optional<json>& stored) {
        auto dates = toDateMap(stored);
        change(dates);
        stored = toDateObject(dates);
    });
}

// Traces: "a|b" gives "b", "a|" gives "a", "||x" gives "x", "|a|b" gives "b", and "a|b|c" gives
// "b|c".
std::string Preferences::ruleTitle(std::string_view rule) {
    // Split at the first "|" that ends a non-empty piece; leading "|"s end only empty pieces.
    size_t start = 0;
    while (start < rule.size() && rule[start] == '|')
        ++start;
    const size_t bar = rule.find('|', start);
    // The rule is empty or made only of "|"s, so it is returned unchanged.
    if (start >= rule.size())
        return std::string(rule); // only "|"s, or empty: no piece at all
    if (bar == std::string_view::npos)
        return std::string(rule.substr(start));
    const std::string_view second = rule.substr(bar + 1);
    // Nothing after the bar: the piece before it is the title.
    return std::string(second.empty() ? rule.substr(start, bar - start) : second);
}

std::string Preferences::formatDate(Date date) {
    using namespace std::chrono;
    // Flooring rather than truncating keeps the fraction non-negative for times before the epoch;
    // anything below a microsecond is dropped.
    const auto secs = floor<seconds>(date);
    const auto micros = duration_cast<microseconds>(date - secs).count();
    const time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
    tm utc{};
    ::gmtime_r(&t, &utc);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string text = buffer;
    if (micros) {
        // 0 < micros < 1,000,000 after the floor above, so the text is always six digits.
        std::string f = std::to_string(1'000'000 + micros);
        // Adding a million pads to six digits. 500000 gives "1500000", which becomes ".500000" and
        // is trimmed to ".5".
        f[0] = '.';
        while (f.back() == '0')
            f.pop_back();
        text += f;
    }
    return text + "Z";
}

// Accepts date, 'T' or 't', time, an optional fraction, and 'Z', 'z' or a ±HH[:]MM offset, with
// nothing after; a fraction needs at least one digit.
std::optional<Preferences::Date> Preferences::parseDate(std::string_view text) {
    using namespace std::chrono;
    size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !expect(text, pos, '-'))
        return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || !expect(text, pos, '-'))
        return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day || !(expect(text, pos, 'T') || expect(text, pos, 't')))
        return std::nullopt;
    const auto hour = digits(text, pos, 2);
    if (!hour || !expect(text, pos, ':'))
        return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute || !expect(text, pos, ':'))
        return std::nullopt;
    const auto second = digits(text, pos, 2);
    if (!second)
        return std::nullopt;
    long long micros = 0;
    if (expect(text, pos, '.')) {
        int count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (count < 6)
                micros = micros * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0)
            return std::nullopt;
        // Scales a short fraction up: ".5" has one digit, so 5 becomes 500000.
        for (int i = count; i < 6; ++i)
            micros *= 10;
    }
    long long offsetSeconds = 0;
    if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos++] == '-' ? -1 : 1;
        const auto oh = digits(text, pos, 2);
        if (!oh)
            return std::nullopt;
        // The colon is optional, so "+0530" and "+05:30" both parse.
        expect(text, pos, ':');
        const auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59)
            return std::nullopt;
        // Subtracted below, so "12:00:00+02:00" becomes 10:00 UTC.
        offsetSeconds = sign * (*oh * 3600LL + *om * 60LL);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const year_month_day ymd{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                             std::chrono::day(unsigned(*day))};
    // ymd.ok() rejects days such as February 30. A second of 60 is accepted and simply rolls into
    // the next minute.
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const auto at = sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) +
                    microseconds(micros) - seconds(offsetSeconds);
    return time_point_cast<system_clock::duration>(at);
}

} // namespace quorvel
