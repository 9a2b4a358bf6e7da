#pragma once

#include <QList>
#include <QRect>
#include <functional>

class QSystemTrayIcon;

namespace quorvel::ui {

// Finds the app's own tray icon on screen and can click it. Draws nothing.
class StatusIcon {
public:
    // Where the icon is, in global screen coordinates.
    struct Placement {
        enum class Kind {
            shown,       // the tray shows the icon at `frame`
            unconfirmed, // the tray shows the icon but does not say where (`frame` empty), or
                         // says where but cannot confirm it is showing
            hidden,      // no tray, no icon, or the icon lies on no screen
        };
        Kind kind = Kind::hidden;
        QRect frame;

        bool visible() const { return kind != Kind::hidden; }
        // The bubble can point at the icon.
        bool located() const { return visible() && frame.width() > 0 && frame.height() > 0; }
        bool operator==(const Placement&) const = default;
    };

    // What the tray reports, gathered in one place so the decision can be tested without one.
    struct Facts {
        bool trayAvailable = false; // a tray host runs (XEmbed or StatusNotifierItem)
        bool iconVisible = false;   // the app's icon exists and is shown
        QRect geometry;             // what the tray says of the icon; empty when it does not say
        QList<QRect> screens;       // every screen's frame, in the system's order
    };

    // The app's tray icon; set by the app once it made it (none in the other modes).
    static void setTrayIcon(QSystemTrayIcon* icon);
    static QSystemTrayIcon* trayIcon();
    // What a click on the icon does (opens the drive list); set by the app.
    static void setClickHandler(std::function<void()> handler);

    // What facts() reports in place of the tray (tests); empty: the tray itself.
    static void setFactsSource(std::function<Facts()> source);
    static Facts facts();
    static Placement locate(const Facts& facts);
    static Placement locate() { return locate(facts()); }
    // Does what a click on the icon does; nothing when there is neither handler nor icon.
    static void click();
};

} // namespace quorvel::ui
