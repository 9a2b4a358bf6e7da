#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorvel {

class Drive;

// The user's stored settings, read from the settings file on every access and written through
// at once. Nothing is cached, so every window and the app model see the same values.
class Preferences {
public:
    using Date = std::chrono::system_clock::time_point;

    // The settings file: one JSON object, read afresh on every access and replaced atomically
    // (temporary file in the same folder, fsync, rename) on every write, each change a read-change-
    // replace under a lock on "<file>.lock" shared with other processes. A missing file reads as
    // empty. A file whose text is not a JSON object reads as empty too, and is never overwritten:
    // before anything is written (or on setAsideIfBroken) it is renamed to
    // "<file>.bad-<UTC time>" and the trouble handler hears of it. A file that cannot be opened or
    // read (no permission, no descriptor left, an I/O error) may be sound: it reads as empty and
    // is neither written nor moved while that lasts; the handler hears of it once. A write keeps
    // every other key as it is.
    class Store {
    public:
        // Something the user must hear of: the settings were reset, cannot be read for now, or a
        // change was not saved.
        struct Trouble {
            enum class Kind { setAside, unreadable, writeFailed };
            Kind kind = Kind::writeFailed;
            std::string reason;          // why the file could not be read, or written
            std::filesystem::path aside; // setAside: where the old file is now
        };
        using TroubleHandler = std::function<void(const Trouble&)>;

        // The calls through which the store reads and moves the file, each answering as the
        // system call it stands for (-1 and errno on failure); tests put faults in them. An empty
        // one is the system's.
        struct FileCalls {
            std::function<int(const char* path, int flags)> open;
            std::function<ssize_t(int fd, void* buffer, size_t size)> read;
            // renameat2 with RENAME_NOREPLACE.
            std::function<int(const char* from, const char* to)> renameNoReplace;
        };

        explicit Store(std::filesystem::path file, FileCalls calls = {});

        // Called on the thread that met the trouble, after the store's locks are released.
        void setTroubleHandler(TroubleHandler handler);
        // Moves a file whose text is not settings aside now; its new path, none when the file is
        // fine, missing or cannot be read (or could not be moved: the handler hears of that).
        std::optional<std::filesystem::path> setAsideIfBroken();

        const std::filesystem::path& file() const { return file_; }
        // The value stored under the key; absent when the key or a readable file is missing.
        std::optional<nlohmann::json> value(const std::string& key) const;
        // Stores the value (absent: removes the key). False when the file could not be written,
        // or could not be read (then nothing is written over it).
        bool setValue(const std::string& key, std::optional<nlohmann::json> value);
        // Reads a key, lets `change` edit it and writes the result, under one lock.
        bool modify(const std::string& key,
                    const std::function<void(std::optional<nlohmann::json>&)>& change);

        std::optional<bool> boolValue(const std::string& key) const;
        bool setBool(const std::string& key, bool value);

    private:
        struct Read {
            nlohmann::json object = nlohmann::json::object(); // empty unless read and sound
            std::optional<std::string> broken;     // why the text that was read is no settings
            std::optional<std::string> unreadable; // why the file could not be opened or read
        };
        Read readObject() const;
        // Tells of an unreadable file the first time a handler listens only; under mutex_.
        void noteUnreadable(const Read& read, std::vector<Trouble>& troubles) const;
        // Renames the file to `aside` without replacing anything there: -1 and errno on failure.
        int renameAside(const std::string& aside) const;
        // Empty on success, else why the file could not be written.
        std::optional<std::string> writeObject(const nlohmann::json& object) const;
        // Renames the broken file aside; none and `trouble` filled when that failed.
        std::optional<std::filesystem::path> moveAside(const std::string& reason,
                                                       std::vector<Trouble>& troubles) const;
        void report(const std::vector<Trouble>& troubles) const;

        std::filesystem::path file_;
        FileCalls calls_;
        mutable std::mutex mutex_;
        mutable bool toldUnreadable_ = false; // guarded by mutex_
        mutable std::mutex handlerMutex_;     // taken after mutex_ when both are held
        TroubleHandler handler_;
    };

    // Settings under `folder` (file "settings.json").
    explicit Preferences(const std::filesystem::path& folder);
    explicit Preferences(std::shared_ptr<Store> store);

    // The one instance over the user's settings folder.
    static Preferences& shared();
    // $XDG_CONFIG_HOME/quorvel, else ~/.config/quorvel.
    static std::filesystem::path defaultFolder();

    Store& store() const { return *d_; }

    // Each setter returns false when the change could not be saved (the store's trouble
    // handler has heard why).

    bool hotKeyEnabled() const;
    bool setHotKeyEnabled(bool enabled);

    std::set<std::string> skipInEjectAll() const;
    bool setSkipInEjectAll(const std::set<std::string>& names);
    bool modifySkipInEjectAll(const std::function<void(std::set<std::string>&)>& change);
    bool isSkippedInEjectAll(const Drive& drive) const;

    std::set<std::string> alwaysClose() const;
    bool setAlwaysClose(const std::set<std::string>& rules);
    bool modifyAlwaysClose(const std::function<void(std::set<std::string>&)>& change);

    std::map<std::string, Date> spotlightOff() const;
    bool setSpotlightOff(const std::map<std::string, Date>& drives);
    bool modifySpotlightOff(const std::function<void(std::map<std::string, Date>&)>& change);

    bool onboardingDone() const;
    bool setOnboardingDone(bool done);

    // The first-launch welcome bubble has been shown (missing reads false).
    bool welcomeShown() const;
    bool setWelcomeShown(bool shown);

    // The name shown for an always-close rule ("row|title" gives "title").
    static std::string ruleTitle(std::string_view rule);

    // ISO 8601 in UTC ("2024-05-01T12:00:00Z", fractional seconds only when there are any).
    static std::string formatDate(Date date);
    static std::optional<Date> parseDate(std::string_view text);

    static constexpr const char* hotKeyEnabledKey = "hotKeyEnabled";
    static constexpr const char* skipInEjectAllKey = "skipInEjectAll";
    static constexpr const char* alwaysCloseKey = "alwaysClose";
    static constexpr const char* spotlightOffKey = "spotlightOffDrives";
    static constexpr const char* onboardingDoneKey = "onboardingDone";
    static constexpr const char* welcomeShownKey = "welcomeShown";

private:
    std::set<std::string> readSet(const std::string& key) const;
    bool writeSet(const std::string& key, const std::set<std::string>& values);
    bool modifySet(const std::string& key,
                   const std::function<void(std::set<std::string>&)>& change);

    std::shared_ptr<Store> d_;
};

} // namespace quorvel
