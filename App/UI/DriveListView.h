#pragma once

#include "App/UI/PopupContent.h"
#include "Core/Drive.h"
#include "Core/HelperConnection.h"

#include <QUrl>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QScrollArea;
class QVBoxLayout;

namespace quorvel {
class AppModel;
class Preferences;
class VolumeMonitor;
} // namespace quorvel

namespace quorvel::ui {

class BorderlessButton;
class DriveRow;
class FullAccessHint;
class StyledLabel;

// The menu window: the mounted external drives, one row per disk, Eject All, the full-access
// invitation and the bottom bar. It draws the app model and follows it (and the volume monitor)
// while it exists.
class DriveListView : public QWidget, public PopupContent {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 300;

    // Fixed inputs in place of the live ones (the screenshot mode).
    struct Overrides {
        std::optional<std::vector<Drive>> drives;
        // Given: shown instead of the model's, and the refresh on appearing is skipped.
        std::optional<HelperConnection::State> helperState;
    };

    // What the controls do outside the model. Empty members take the default.
    struct Actions {
        std::function<void()> openSettings; // default: nothing (no settings window)
        std::function<void()> closeWelcome; // on appearing; default: nothing
        // Opens a folder and tells whether it could; default: the desktop's file manager.
        std::function<void(const QUrl&, std::function<void(bool opened)>)> openFolder;
        std::function<void()> quit; // default: the application quits
    };

    // `preferences` absent: the shared settings.
    explicit DriveListView(AppModel& model, Overrides overrides = {}, Actions actions = {},
                           Preferences* preferences = nullptr, QWidget* parent = nullptr);
    ~DriveListView() override;

    // Call each time the window is shown (done by showEvent too): closes the welcome bubble and,
    // unless the helper state is fixed, reads it afresh.
    void appeared();

    // The drives shown: the fixed ones, else the monitor's volumes grouped by disk.
    std::vector<Drive> drives() const;
    HelperConnection::State helperState() const;

    // Parts, for tests and the screenshot mode.
    DriveRow* row(const std::string& driveID) const;
    std::vector<DriveRow*> rows() const;
    QWidget* emptyState() const { return empty_; }
    BorderlessButton* ejectAllButton() const { return ejectAll_; }
    FullAccessHint* fullAccessRow() const { return fullAccess_; }
    BorderlessButton* settingsButton() const { return settings_; }
    BorderlessButton* actionLogButton() const { return actionLog_; }
    BorderlessButton* quitButton() const { return quit_; }
    // Says where the action log is when no program could open its folder.
    StyledLabel* actionLogNote() const { return logNote_; }

    QSize sizeHint() const override;
    // The window's height follows its content; beyond the available height, the drive rows
    // scroll and the title, Eject All and the bottom bar stay in view.
    int naturalHeight() const override { return natural_; }
    void setAvailableHeight(int height) override;
    QScrollArea* rowsArea() const { return rowsArea_; }

    // The controls Tab visits, in reading order: each row's eject button, Eject All, the
    // full-access button, Settings, Action Log and Quit, those that can take the focus now.
    QList<QWidget*> tabStops() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void takeDefaultActions();
    // The window's parts, top to bottom, in the order that gives the tab order.
    void addTitle(QVBoxLayout* column);
    void addEmptyState(QVBoxLayout* column);
    void addRows(QVBoxLayout* column);
    void addEjectAll(QVBoxLayout* column);
    void addFullAccess(QVBoxLayout* column);
    void addBottomBar(QVBoxLayout* column);
    void connectBottomBar();
    void followModel();
    void refresh();
    void rebuildRows(const std::vector<Drive>& drives);
    void fitHeight();

    AppModel& model_;
    Overrides overrides_;
    Actions actions_;
    Preferences& preferences_;
    std::weak_ptr<VolumeMonitor> monitor_;
    int observer_ = -1;

    std::vector<Drive> shown_;
    bool built_ = false;
    QVBoxLayout* rowsLayout_ = nullptr;
    QWidget* rowsBox_ = nullptr;
    QScrollArea* rowsArea_ = nullptr;
    int available_ = 0;
    int natural_ = 0;
    int fitted_ = 0;
    std::map<std::string, DriveRow*> rows_;
    QWidget* empty_ = nullptr;
    QWidget* ejectAllBox_ = nullptr;
    BorderlessButton* ejectAll_ = nullptr;
    QWidget* fullAccessBox_ = nullptr;
    FullAccessHint* fullAccess_ = nullptr;
    BorderlessButton* settings_ = nullptr;
    BorderlessButton* actionLog_ = nullptr;
    BorderlessButton* quit_ = nullptr;
    StyledLabel* logNote_ = nullptr;
};

} // namespace quorvel::ui
