#pragma once

#include "App/UI/StatusIcon.h"
#include "App/UI/WelcomeView.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <chrono>
#include <optional>

namespace quorvel::ui {

// The one welcome bubble: a small floating card under the tray icon that says the app lives
// there, or, when the icon cannot be found, a card in the middle of the screen.
class Welcome : public QObject {
    Q_OBJECT
public:
    static constexpr int margin = 8;     // from the edges of the visible screen
    static constexpr int gap = 2;        // between the icon and the bubble
    static constexpr int cardInset = 10; // the card's leading edge inside the panel

    // The one bubble controller for the whole run.
    static Welcome& shared();

    // The delay of the first-launch bubble; tests shorten it.
    struct Timings {
        std::chrono::milliseconds firstLaunch{1500};
    };
    void setTimings(Timings timings) { timings_ = timings; }
    const Timings& timings() const { return timings_; }

    // The bubble's window while it is up, else null.
    QWidget* panel() const { return panel_.data(); }
    // Closes any open bubble, then builds and shows a new one.
    void show();
    // Shows the bubble 1.5 s from now, once per user ("welcomeShown" in the settings file).
    void showIfFirstLaunch();
    // Resizes the open panel to its content on the next turn of the event loop, keeping the
    // edge that faces the icon where it is.
    void fit();
    // Hides and drops the bubble.
    void dismiss();

    struct Screen {
        QRect frame;     // the whole screen
        QRect available; // without panels and docks
    };
    struct Layout {
        QPoint origin;
        bool pointing = false; // texts for a visible icon
        WelcomeView::ArrowSide side = WelcomeView::ArrowSide::none;
        std::optional<double> arrowX; // above or below the card
        std::optional<double> arrowY; // at its side
    };
    // Where the bubble goes. `size` is the bubble's fitting size with the arrow above the card,
    // or beside it (the same size), or with none when it does not point; `heightWithArrowBelow`
    // its height with the arrow under the card, used when the icon is too low for the bubble to
    // fit under it. `primary` indexes `screens` (the main screen); `screens` must not be empty.
    static Layout place(const StatusIcon::Placement& placement, QSize size,
                        int heightWithArrowBelow, const QList<Screen>& screens, int primary);
    // Where a bubble beside the icon goes once its height changed to `height` (the hints
    // opened): its top stays unless the bubble would then reach past the bottom of `visible`, in
    // which case it moves up and its arrow moves down by as much, to point at the icon still.
    static Layout refit(const Layout& before, int height, const QRect& visible);

private:
    explicit Welcome(QObject* parent);
    void openPanelSettings();
    void reshape();

    QPointer<QWidget> panel_;
    Layout layout_;  // of the open bubble
    int height_ = 0; // its height as last placed
    QRect visible_;  // the visible area of its screen
    Timings timings_;
};

} // namespace quorvel::ui
