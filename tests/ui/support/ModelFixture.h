#pragma once

#include "App/Model/AppModel.h"
#include "Core/Preferences.h"
#include "Core/VolumeMonitor.h"
#include "tests/support/FakeDiskSession.h"
#include "tests/support/TestSupport.h"

#include <QImage>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::test {

// Records the drives it is asked to eject and answers a set result.
class RecordingEjector : public Ejecting {
public:
    EjectResult eject(const Drive& drive, bool) override {
        std::lock_guard lock(mutex);
        ejected.push_back(drive.id);
        return result;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex);
        return ejected;
    }
    mutable std::mutex mutex;
    std::vector<std::string> ejected;
    EjectResult result = EjectResult::notMounted();
};

// An app model over fakes: drives set by hand, a recording ejector, settings in a temporary
// folder and a helper whose state the test sets.
class ModelFixture {
public:
    // `indexerInstalled`: what the model is told of the desktop indexer.
    explicit ModelFixture(bool indexerInstalled = true);
    ~ModelFixture();

    // A drive on its own physical disk ("sd" + letter) with one volume per name, mounted under
    // /media/<name>. Then the monitor re-reads.
    void addDrive(const std::string& disk, const std::vector<std::string>& volumeNames,
                  bool diskImage = false);
    void removeDrive(const std::string& disk);
    std::vector<Drive> drives() const;
    Drive drive(const std::string& disk) const;

    // A readiness for the drive with the given assessments, shown in the details window.
    std::shared_ptr<Readiness> show(const std::string& disk,
                                    std::vector<Assessment> assessments = {});

    AppModel& model() { return *model_; }
    Preferences& preferences() { return *preferences_; }

    std::shared_ptr<FakeDiskSession> session = std::make_shared<FakeDiskSession>();
    std::shared_ptr<RecordingEjector> ejector = std::make_shared<RecordingEjector>();
    std::atomic<HelperConnection::State> helperState{HelperConnection::State::on};
    std::atomic<int> helperReads{0};
    std::atomic<int> registrations{0};
    std::atomic<int> indexingCalls{0};
    std::atomic<int> presenterShows{0};

private:
    TempDir dir_;
    std::shared_ptr<Preferences> preferences_;
    std::unique_ptr<AppModel> model_;
};

// An assessment for tests: one process with the given facts.
Assessment assessment(int32_t pid, HolderCategory category, std::string rowID = "app",
                      std::string title = "Preview", bool ownedByUser = true,
                      HolderAction action = HolderAction::term);

// Saves a render of the widget (light and dark) when QUORVEL_UI_RENDER_DIR is set, for a person
// to look at.
void saveRender(QWidget& widget, const QString& name);

// The widget's visible text labels, buttons and check boxes, in tree order.
std::vector<QString> visibleTexts(const QWidget& widget);

} // namespace quorvel::test
