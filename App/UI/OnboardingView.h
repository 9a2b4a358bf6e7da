#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QBoxLayout;
class QCheckBox;
class QScrollArea;
class QPushButton;
class QVBoxLayout;

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

// The first-run window's content: a header and three numbered steps (full access, open at
// login, the Eject All key) with "Settings…" and "Done".
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 520, inset = 24, rowSpacing = 18;

    // `done` runs after "Done" has dealt with the login item; it closes the window.
    explicit OnboardingView(AppModel& model, std::function<void()> done = {},
                            QWidget* parent = nullptr);

    QCheckBox* loginToggle() const { return atLogin_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* settingsButton() const { return settings_; }

    QSize sizeHint() const override;
    // The width is fixed and the hint already wraps every line at it; a height for another
    // width would count the scrolling steps at their own hint and leave space below them.
    bool hasHeightForWidth() const override { return false; }

    // "Done": switches the login item only when the toggle differs from its real state, then
    // runs `done`. Closing the window any other way leaves the login item alone.
    void finish();

private:
    // The window's parts, top to bottom, in the order that gives the tab order.
    void addHeader(QVBoxLayout* column);
    QVBoxLayout* addStepsArea(QVBoxLayout* column);
    QWidget* addFullAccessStep(QVBoxLayout* stepsColumn, AppModel& model);
    void addLoginStep(QVBoxLayout* stepsColumn);
    void addHotKeyStep(QVBoxLayout* stepsColumn);
    void addButtons(QVBoxLayout* column);
    void connectButtons();
    QWidget* step(int number, const QString& title, const QList<QWidget*>& content);

    QPointer<AppModel> model_;
    std::function<void()> doneAction_;
    QCheckBox* atLogin_ = nullptr;
    QPushButton* settings_ = nullptr;
    QPushButton* done_ = nullptr;
    QBoxLayout* header_ = nullptr;
    QBoxLayout* buttons_ = nullptr;
    QScrollArea* stepsArea_ = nullptr;
};

} // namespace quorvel::ui
