/*
 * Builds a settings page with two form sections: Eject All toggles per drive, and indexing state
 * per volume. Skipped names and indexing-off names come from the shared preferences. indexing_,
 * filled by background queries to the index tool, holds known states per mount path, turningOn_
 * holds paths in progress, and note_ holds the last result text. Every change goes through
 * scheduleRebuild, which redraws both sections on the next event-loop turn. Background work
 * reports back through onMain, which skips the job if the page is gone.
 */
#include "App/UI/DriveSettings.h"

#include "App/Model/AppModel.h"
#include "App/Model/Background.h"
#include "App/UI/FormSection.h"
#include "App/UI/Look.h"
#include "Core/ActionLog.h"
#include "Core/HelperConnection.h"
#include "Core/VolumeMonitor.h"
#include "Shared/InstallPaths.h"
#include "Shared/ProgramPaths.h"
#include "Shared/Subprocess.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace quorvel::ui {

namespace {

namespace Terms = PlatformTerms;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The indexer's platform name as a std::string, for building note texts.
std::string indexerName() {
    return Look::term(Terms::indexer).toStdString();
}

// Runs `job` on the main thread unless `target` is gone by then.
template <class Job> void onMain(QPointer<DriveSettings> target, Job job) {
    // Queued to the application object, so the job runs in the main thread's event loop. The
    // guarded pointer is checked on arrival, so a destroyed page is skipped.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [target, job = std::move(job)]() mutable {
            if (target)
                job(*target);
        },
        Qt::QueuedConnection);
}

} // namespace

DriveSettings::DriveSettings(AppModel& model, QWidget* parent)
    : DriveSettings(model, Environment{}, parent) {}

// Empty environment fields are filled with defaults below; filled ones are used as given.
DriveSettings::DriveSettings(AppModel& model, Environment environment, QWidget* parent)
    : QWidget(parent), model_(&model), env_(std::move(environment)) {
    if (env_.indexTool.empty()) {
        env_.indexTool = InstallPaths::indexTool;
        // A build that is not installed keeps the tool beside Quorvel, in the build's bin folder.
        const std::filesystem::path bin =
            std::filesystem::path(ProgramPaths::userProgramFor(ProgramPaths::ownProgram()))
                .parent_path();
        const std::string beside = (bin / "quorvel-index").string();
        // The installed path wins unless it is not executable and the copy beside the program is.
        if (::access(env_.indexTool.c_str(), X_OK) != 0 && ::access(beside.c_str(), X_OK) == 0)
            env_.indexTool = beside;
    }
    if (!env_.setIndexing)
        env_.setIndexing = [](bool on, const std::string& mountPath) {
            // A new helper connection per call. Its result unpacks into a success flag and a
            // message, as turnOn does.
            return HelperConnection().setSpotlight(on, mountPath);
        };
    if (!env_.log)
        env_.log = [](const std::string& line) { ActionLog::shared().write(line); };

    Preferences& preferences = Preferences::shared();
    // Cached copies: setInclude re-reads skip_, and turnOn updates spotlightOff_ itself on
    // success.
    skip_ = preferences.skipInEjectAll();
    spotlightOff_ = preferences.spotlightOff();

    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(14);
    ejectAll_ = new FormSection(QStringLiteral("Eject All"), {}, this);
    ejectAll_->setObjectName("ejectAllSection");
    const QString indexer = Look::term(Terms::indexer);
    indexerInstalled_ = model.indexerInstalled();
    indexingSection_ = new FormSection(
        indexer + " indexing",
        indexerInstalled_
            ? QStringLiteral("“Stop Indexing This Drive” is saved on the drive itself. "
                             "Turn it back on here to search inside the drive again.")
            : QString(),
        this);
    indexingSection_->setObjectName("indexingSection");
    form->addWidget(ejectAll_);
    form->addWidget(indexingSection_);
    form->addStretch(1);

    QPointer<DriveSettings> self(this);
    // Volume changes reach volumesChanged only while the page still exists.
    observer_ = model.monitor().addObserver([self](const std::vector<Volume>&) {
        if (self)
            self->volumesChanged();
    });
    // The helper state decides whether Turn On buttons are enabled, so it needs a rebuild as well.
    connect(&model, &AppModel::helperStateChanged, this, &DriveSettings::scheduleRebuild);
    connect(Look::instance(), &Look::appearanceChanged, this, &DriveSettings::scheduleRebuild);
    // The first build runs at once, so the sections have rows before the page is first shown.
    rebuild();
}

DriveSettings::~DriveSettings() {
    if (model_)
        model_->monitor().removeObserver(observer_);
}

std::vector<Drive> DriveSettings::drives() const {
    return model_ ? Drive::group(model_->monitor().volumes()) : std::vector<Drive>{};
}

void DriveSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    shown_ = true;
    // Every show queries indexing for all current drives and records their ids, so volumesChanged
    // re-queries only when the drives differ from these.
    const std::vector<Drive> list = drives();
    loadedIds_.clear();
    for (const Drive& drive : list)
        loadedIds_.push_back(drive.id);
    loadIndexing(list);
}

void DriveSettings::volumesChanged() {
    const std::vector<Drive> list = drives();
    std::vector<std::string> ids;
    for (const Drive& drive : list)
        ids.push_back(drive.id);
    // Before the first show nothing is queried. The ids are compared in order, so the same drives
    // in another order also trigger a query.
    if (shown_ && ids != loadedIds_) {
        loadedIds_ = ids;
        loadIndexing(list);
    }
    // Rebuilds even when the ids are unchanged, since the rows show volume names as well.
    scheduleRebuild();
}

void DriveSettings::loadIndexing(const std::vector<Drive>& list) {
    if (!indexerInstalled_)
        return; // nothing to ask
    std::vector<std::string> paths;
    for (const Drive& drive : list)
        for (const Volume& volume : drive.volumes)
            paths.push_back(volume.mountPath);
    if (paths.empty())
        return;
    QPointer<DriveSettings> self(this);
    const std::string tool = env_.indexTool;
    // Runs the tool once per mount path, one after another, each with its own timeout. Output
    // containing neither phrase leaves that path unknown.
    Background::start([self, tool, paths] {
        for (const std::string& path : paths) {
            const Subprocess::Result result =
                Subprocess::runBlocking(tool, {"-s", path}, indexStateTimeout);
            std::optional<bool> state;
            if (result.stdout.find("Indexing enabled") != std::string::npos)
                state = true;
            else if (result.stdout.find("Indexing disabled") != std::string::npos)
                state = false;
            if (!state)
                continue; // no answer: the row keeps its dash
            // Each answer is posted on its own, so rows fill in as they arrive, and
            // scheduleRebuild merges answers that land in the same turn.
            onMain(self, [path, on = *state](DriveSettings& view) {
                view.indexing_[path] = on;
                view.scheduleRebuild();
                emit view.indexingChanged();
            });
        }
    });
}

// True only if no name is skipped, so a drive with one skipped volume shows unchecked; an empty
// list gives true.
bool DriveSettings::include(const std::vector<std::string>& names) const {
    return std::none_of(names.begin(), names.end(),
                        [this](const std::string& name) { return skip_.count(name) > 0; });
}

void DriveSettings::setInclude(const std::vector<std::string>& names, bool on) {
    // Changes only these names in the stored list, so nothing else written meanwhile is lost.
    Preferences::shared().modifySkipInEjectAll([&](std::set<std::string>& stored) {
        for (const std::string& name : names)
            if (on)
                stored.erase(name);
            else
                stored.insert(name);
    });
    // Re-read after the change, so names stored elsewhere in the meantime also appear.
    skip_ = Preferences::shared().skipInEjectAll();
    scheduleRebuild();
}

void DriveSettings::turnOn(const Volume& volume) {
    const std::string path = volume.mountPath, name = volume.name;
    // A path already turning on ignores further clicks.
    if (!turningOn_.insert(path).second)
        return;
    scheduleRebuild();
    QPointer<DriveSettings> self(this);
    // The functions are copied into the background job, so it never reaches into the page.
    auto setIndexing = env_.setIndexing;
    auto log = env_.log;
    Background::start([self, setIndexing, log, path, name] {
        const auto [ok, message] = setIndexing(true, path);
        log("indexing on " + path + " via settings \u2192 " + (ok ? "ok" : "failed: " + message));
        onMain(self, [path, name, ok = ok, message = message](DriveSettings& view) {
            view.turningOn_.erase(path);
            if (ok) {
                // Success removes the name from both the stored indexing-off list and the local
                // copy, and marks the path as on.
                Preferences::shared().modifySpotlightOff(
                    [&](std::map<std::string, Preferences::Date>& stored) { stored.erase(name); });
                view.spotlightOff_.erase(name);
                view.indexing_[path] = true;
                view.note_ = indexerName() + " will index \u201c" + name +
                             "\u201d again. That can take a while on a big drive, and it may "
                             "hold the drive briefly when you eject.";
            } else {
                // A failure replaces any earlier note with the helper's message.
                view.note_ = indexerName() + " didn't turn back on: " + message;
            }
            view.scheduleRebuild();
            emit view.indexingChanged();
        });
    });
}

void DriveSettings::scheduleRebuild() {
    // Rows are rebuilt on the next turn, never from inside a row's own signal.
    if (rebuildPending_)
        return;
    rebuildPending_ = true;
    // With the page as context, the timer is dropped if the page is destroyed first; for example,
    // three calls in one turn give one rebuild.
    QTimer::singleShot(0, this, [this] {
        rebuildPending_ = false;
        rebuild();
    });
}

void DriveSettings::rebuild() {
    // present collects the names of plugged-in volumes; names stored in preferences but absent
    // here are listed as not plugged in.
    const std::vector<Drive> list = drives();
    std::set<std::string> present;
    for (const Drive& drive : list)
        for (const Volume& volume : drive.volumes)
            present.insert(volume.name);

    ejectAll_->clearRows();
    // The placeholder appears only when there are no drives and no skipped names.
    if (list.empty() && skip_.empty())
        ejectAll_->addRow(FormSection::text(QStringLiteral("Plug in a drive to set rules for it."),
                                            TextStyle::body, Tint::secondary));
    auto addToggle = [this](const QString& title, std::vector<std::string> names) {
        QCheckBox* toggle = nullptr;
        QWidget* row = FormSection::toggleRow(title, &toggle);
        toggle->setObjectName("include");
        // Checked before the connection is made, so setting the initial state never writes
        // preferences.
        toggle->setChecked(include(names));
        connect(toggle, &QCheckBox::toggled, this,
                [this, names](bool on) { setInclude(names, on); });
        ejectAll_->addRow(row);
    };
    for (const Drive& drive : list) {
        std::vector<std::string> names;
        for (const Volume& volume : drive.volumes)
            names.push_back(volume.name);
        addToggle("Include \u201c" + q(drive.name()) + "\u201d", names);
    }
    // Skipped names with no plugged-in volume keep a toggle, so they can be brought back into
    // Eject All.
    for (const std::string& name : skip_) // a std::set is in plain ascending order
        if (!present.count(name))
            addToggle("Include \u201c" + q(name) + "\u201d (not plugged in)", {name});

    indexingSection_->clearRows();
    if (!indexerInstalled_) {
        // No indexer on this machine: one line, no state per drive, nothing to turn on.
        auto* missing = FormSection::text("Desktop indexing (" + Look::term(Terms::indexer) +
                                              ") isn't installed on this computer.",
                                          TextStyle::body, Tint::secondary);
        missing->setObjectName("indexerMissing");
        indexingSection_->addRow(missing);
        return;
    }
    for (const Drive& drive : list)
        for (const Volume& volume : drive.volumes)
            indexingSection_->addRow(q(volume.name), spotlightRow(volume));
    // Volumes switched off earlier but not plugged in are listed without a button.
    for (const auto& [name, date] : spotlightOff_)
        if (!present.count(name)) {
            auto* value =
                FormSection::text(QStringLiteral("Indexing off · plug it in to turn it back on"),
                                  TextStyle::body, Tint::secondary, false);
            indexingSection_->addRow(q(name), value);
        }
    // The note stays across rebuilds until a later turnOn replaces it.
    if (note_) {
        auto* note = FormSection::text(q(*note_), TextStyle::caption, Tint::secondary);
        note->setObjectName("indexingNote");
        indexingSection_->addRow(note);
    }
}

// Three states: no answer yet gives a dash, on gives plain text, and off gives text with a Turn On
// button.
QWidget* DriveSettings::spotlightRow(const Volume& volume) {
    const auto entry = indexing_.find(volume.mountPath);
    if (entry == indexing_.end()) {
        auto* dash = FormSection::text(QStringLiteral("—"), TextStyle::body, Tint::tertiary, false);
        dash->setObjectName("indexingUnknown");
        // A dash is one thin stroke: at the regular weight its antialiased edge falls below
        // 4.5:1 as drawn.
        dash->setFont(Look::font(TextStyle::body, QFont::Bold));
        return dash;
    }
    if (entry->second) {
        auto* on = FormSection::text(QStringLiteral("Indexing on"), TextStyle::body,
                                     Tint::secondary, false);
        on->setObjectName("indexingOn");
        return on;
    }
    auto* value = new QWidget;
    auto* line = new QHBoxLayout(value);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* off = FormSection::text(QStringLiteral("Indexing off"), TextStyle::body, Tint::secondary,
                                  false, value);
    off->setObjectName("indexingOff");
    const bool running = turningOn_.count(volume.mountPath) > 0;
    auto* button =
        new QPushButton(running ? QStringLiteral("Turning On…") : QStringLiteral("Turn On"), value);
    button->setObjectName("turnOn");
    // Enabled only when no turn-on is running for this path, a model exists and the helper is on.
    button->setEnabled(!running && model_ && model_->helperState() == HelperConnection::State::on);
    // The volume is captured by value, so the click still works after a rebuild deletes and
    // replaces this row.
    connect(button, &QPushButton::clicked, this, [this, volume] { turnOn(volume); });
    line->addWidget(off);
    line->addWidget(button);
    return value;
}

} // namespace quorvel::ui
