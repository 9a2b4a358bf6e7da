#pragma once

#include "Core/Drive.h"
#include "Core/Preferences.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QLabel;

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class FormSection;

// The Drives tab: which drives Eject All includes, and the desktop indexer's state of every
// mounted volume, which can be switched back on through the helper.
class DriveSettings : public QWidget {
    Q_OBJECT
public:
    // What the tab runs outside itself; each part left empty takes the real one.
    struct Environment {
        // quorvel-index: the installed one, else the one beside this program.
        std::string indexTool;
        // The helper's switch (HelperConnection::setSpotlight); runs on a worker thread.
        std::function<std::pair<bool, std::string>(bool on, const std::string& mountPath)>
            setIndexing;
        // The action log.
        std::function<void(const std::string&)> log;
    };

    static constexpr double indexStateTimeout = 10.0;

    explicit DriveSettings(AppModel& model, QWidget* parent = nullptr);
    DriveSettings(AppModel& model, Environment environment, QWidget* parent = nullptr);
    ~DriveSettings() override;

    // The view state, for tests and the rows.
    const std::set<std::string>& skip() const { return skip_; }
    const std::map<std::string, bool>& indexing() const { return indexing_; }
    const std::optional<std::string>& note() const { return note_; }

    // Reads the indexing state of every volume of `drives` off the main thread, one volume after
    // the other, storing each as soon as it is read.
    void loadIndexing(const std::vector<Drive>& drives);
    // Whether Eject All includes a drive with these volume names, and switching it.
    bool include(const std::vector<std::string>& names) const;
    void setInclude(const std::vector<std::string>& names, bool on);
    // Switches indexing of one volume back on through the helper.
    void turnOn(const Volume& volume);

signals:
    // A volume's indexing state was read, or a switch finished.
    void indexingChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::vector<Drive> drives() const;
    void volumesChanged();
    void rebuild();
    void scheduleRebuild();
    QWidget* spotlightRow(const Volume& volume);

    QPointer<AppModel> model_;
    Environment env_;
    std::set<std::string> skip_;
    std::map<std::string, Preferences::Date> spotlightOff_;
    std::map<std::string, bool> indexing_; // mount path → state, once read
    std::optional<std::string> note_;
    std::set<std::string> turningOn_; // mount paths whose switch is running
    std::vector<std::string> loadedIds_;
    bool shown_ = false;
    bool indexerInstalled_ = true;
    bool rebuildPending_ = false;
    int observer_ = 0;

    FormSection* ejectAll_;
    FormSection* indexingSection_;
};

} // namespace quorvel::ui
