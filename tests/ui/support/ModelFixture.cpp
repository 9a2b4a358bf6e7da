/*
 * Builds an app model whose services are fakes. Volumes and disks come from a FakeDiskSession the
 * test fills, ejection goes to the RecordingEjector, scans and classification return nothing, and
 * the helper, indexing and presenter callbacks count their calls in the fixture's atomics.
 * addDrive and removeDrive change the session and then refresh the monitor, and drives() and
 * drive() read the result by grouping the monitor's volumes. show hands the model a readiness for
 * one drive. Free helpers build assessments, save light and dark renders and collect a widget's
 * visible texts.
 */
#include "tests/ui/support/ModelFixture.h"

#include "App/Model/DetailsPresenter.h"
#include "App/Model/QtMainExecutor.h"
#include "App/Model/Readiness.h"
#include "App/UI/Look.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>

namespace quorvel::test {

namespace {

// The model's details window for tests: each show bumps the fixture's counter, and ordering out
// does nothing.
class CountingPresenter : public DetailsPresenter {
public:
    explicit CountingPresenter(std::atomic<int>& shows) : shows_(shows) {}
    void show() override { ++shows_; }
    void orderOut() override {}

private:
    std::atomic<int>& shows_;
};

} // namespace

ModelFixture::ModelFixture(bool indexerInstalled)
    : preferences_(std::make_shared<Preferences>(std::filesystem::path(dir_.path()))) {
    AppModel::Services s;
    s.monitor = VolumeMonitor::create(session, std::make_shared<QtMainExecutor>());
    s.ejector = ejector;
    s.scan = [](const std::vector<std::string>&, std::optional<int32_t>) {
        HolderScanner::Result result;
        return result;
    };
    s.classify = [](const std::vector<std::string>&, const HolderScanner::Result&) {
        return std::vector<Assessment>{};
    };
    s.log = [](const std::string&) {};
    s.preferences = preferences_;
    // Read on every call, so a test can change helperState between steps and the model sees the
    // new value.
    s.helper.state = [this] {
        ++helperReads;
        return helperState.load();
    };
    // Ignores its argument and answers whatever state the test set, never with a message.
    s.helper.registerHelper = [this](bool) {
        ++registrations;
        return std::pair<HelperConnection::State, std::optional<std::string>>(helperState.load(),
                                                                              std::nullopt);
    };
    s.helper.setSpotlight = [this](bool, const std::string&) {
        ++indexingCalls;
        return std::pair<bool, std::string>(true, "");
    };
    s.presenter = [this](AppModel&) { return std::make_unique<CountingPresenter>(presenterShows); };
    s.indexerInstalled = [indexerInstalled] { return indexerInstalled; };
    model_ = std::make_unique<AppModel>(false, std::move(s));
}

ModelFixture::~ModelFixture() = default;

void ModelFixture::addDrive(const std::string& disk, const std::vector<std::string>& volumeNames,
                            bool diskImage) {
    // Partitions are numbered from 1: addDrive("sdb", {"A", "B"}) makes sdb1 at /media/A and sdb2
    // at /media/B, both on whole and physical disk sdb.
    int n = 1;
    for (const auto& name : volumeNames) {
        const std::string part = disk + std::to_string(n++);
        VolumeResources r;
        r.name = name;
        r.isLocal = true;
        r.isInternal = false;
        r.isEjectable = true;
        // 16 GB in decimal units, computed in 64 bits so it cannot overflow int.
        r.totalCapacity = int64_t(16) * 1000 * 1000 * 1000;
        r.formatDescription = "ext4";
        session->addVolume("/media/" + name, r, part);
        FakeDiskSession::Disk d;
        d.description.mediaBSDName = part;
        d.description.deviceModel = diskImage ? "Disk Image" : "Flash Drive";
        d.description.deviceInternal = false;
        d.description.volumeKind = "ext4";
        d.whole = disk;
        d.physical = disk;
        session->addDisk(part, d);
    }
    // Without this refresh the monitor would keep its old volumes and drives() would not list the
    // new drive.
    model_->monitor().refresh();
}

void ModelFixture::removeDrive(const std::string& disk) {
    // Only the volumes leave the session; the disk entries stay. An id that matches no drive
    // removes nothing, but the monitor still refreshes.
    for (const auto& d : drives())
        if (d.id == disk)
            for (const auto& v : d.volumes)
                session->removeVolume(v.mountPath);
    model_->monitor().refresh();
}

std::vector<Drive> ModelFixture::drives() const {
    return Drive::group(model_->monitor().volumes());
}

Drive ModelFixture::drive(const std::string& disk) const {
    for (const auto& d : drives())
        if (d.id == disk)
            return d;
    // A missing drive is a test error, so it throws rather than returning an empty Drive.
    throw std::runtime_error("no drive " + disk);
}

std::shared_ptr<Readiness> ModelFixture::show(const std::string& disk,
                                              std::vector<Assessment> assessments) {
    auto readiness = std::make_shared<Readiness>(drive(disk), std::move(assessments), true);
    model_->setReadiness(readiness);
    return readiness;
}

Assessment assessment(int32_t pid, HolderCategory category, std::string rowID, std::string title,
                      bool ownedByUser, HolderAction action) {
    // The one title names both the process command and its details, and the same pid goes into
    // both.
    Assessment a;
    a.holder.process.pid = pid;
    a.holder.process.command = title;
    a.holder.details.pid = pid;
    a.holder.details.name = title;
    a.rowID = std::move(rowID);
    a.category = category;
    a.title = std::move(title);
    a.sentence = "It has a file open on the drive.";
    a.action = action;
    a.isOwnedByUser = ownedByUser;
    return a;
}

void saveRender(QWidget& widget, const QString& name) {
    const QString dir = qEnvironmentVariable("QUORVEL_UI_RENDER_DIR");
    // With the variable unset or empty, nothing is rendered or saved.
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    const auto before = ui::Look::appearance();
    for (auto a : {ui::Appearance::light, ui::Appearance::dark}) {
        ui::Look::setAppearance(a);
        widget.adjustSize();
        // Widgets whose height follows their width get the height that fits the width adjustSize
        // chose.
        if (widget.hasHeightForWidth())
            widget.resize(widget.width(), widget.heightForWidth(widget.width()));
        widget.grab().save(dir + "/" + name + (a == ui::Appearance::light ? "-light" : "-dark") +
                           ".png");
    }
    // Puts back the appearance the widget had, so later checks see it unchanged.
    ui::Look::setAppearance(before);
}

std::vector<QString> visibleTexts(const QWidget& widget) {
    std::vector<QString> out;
    // Searches all descendants, and visibility is judged relative to the widget itself, so this
    // also works on a widget that is not shown. Empty texts are skipped; check boxes count as
    // buttons.
    for (auto* child : widget.findChildren<QWidget*>()) {
        if (!child->isVisibleTo(&widget))
            continue;
        if (auto* label = qobject_cast<QLabel*>(child); label && !label->text().isEmpty())
            out.push_back(label->text());
        else if (auto* button = qobject_cast<QAbstractButton*>(child);
                 button && !button->text().isEmpty())
            out.push_back(button->text());
    }
    return out;
}

} // namespace quorvel::test
