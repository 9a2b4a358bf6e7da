// The windows as a user meets them on an X server with a tray host and a window manager: the
// popup's size and place while drives come and go, which window comes up in front, where the
// details window comes back, keyboard focus, the keys that close windows, and names from outside
// shown as the characters they are. The drives are fakes; the windows, the tray, the window
// manager and the keys are real.

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/DriveListView.h"
#include "App/UI/DriveRow.h"
#include "App/UI/HostedWindow.h"
#include "App/UI/Look.h"
#include "App/UI/MenuBarExtra.h"
#include "App/UI/Onboarding.h"
#include "App/UI/QuorvelApp.h"
#include "App/UI/ReadinessPanel.h"
#include "App/UI/ReadinessView.h"
#include "App/UI/SettingsWindow.h"
#include "App/UI/Sheet.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/Welcome.h"
#include "Core/Preferences.h"
#include "Core/VolumeMonitor.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ModelFakes.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/app/DesktopMain.h"
#include "tests/ui/app/TrayClick.h"
#include "tests/ui/support/FakeServices.h"
#include "tests/ui/support/TrayIconPlace.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sstream>

namespace quorvel {
namespace {

using test::FakeDrives;
using test::FakeEjector;
using test::FakeHolders;
using ui::DriveListView;
using ui::QuorvelApp;

QRect available() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Where the X server has the window's content now (not where Qt expects it to go), in Qt's
// logical pixels.
std::optional<QPoint> serverPosition(const QWidget* window) {
    const auto at = test::desktop->rootPosition(static_cast<uint32_t>(window->winId()));
    const qreal ratio = window->devicePixelRatioF();
    return at ? std::optional(QPoint(qRound(at->first / ratio), qRound(at->second / ratio)))
              : std::nullopt;
}

// Closed for Qt and let go by the X server and the window manager.
bool withdrawn(QWidget* window) {
    return !window->isVisible() && test::desktop->withdrawn(static_cast<uint32_t>(window->winId()));
}

// The screen as the X server shows it now, in the area `r` (global coordinates).
QImage screenAt(const QRect& r) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// How many pixels differ between two pictures of one area.
int differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return a.width() * a.height();
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            n += a.pixel(x, y) != b.pixel(x, y);
    return n;
}

// The most a pixel of one area changed between two pictures, as a contrast ratio.
double strongestChange(const QImage& a, const QImage& b) {
    double strongest = 1.0;
    if (a.size() != b.size())
        return strongest;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            strongest =
                std::max(strongest, ui::Look::contrast(a.pixelColor(x, y), b.pixelColor(x, y)));
    return strongest;
}

// An X property of a client window as xprop prints it ("" when it cannot say).
std::string windowProperty(const QWidget* window, const char* property) {
    std::string out;
    test::run({"/usr/bin/xprop", "-display", test::desktop->display(), "-id",
               std::to_string(window->winId()), property},
              &out, 10);
    return out;
}

// The window manager draws no minimize or maximize button (the window's Motif decorations ask
// for none) and offers no maximize (a window of fixed size).
void expectNoMinimizeOrMaximize(const QWidget* window) {
    SCOPED_TRACE(window->metaObject()->className());
    const std::string motif = windowProperty(window, "_MOTIF_WM_HINTS");
    const auto equals = motif.find('=');
    ASSERT_NE(equals, std::string::npos) << motif;
    std::vector<unsigned long> fields;
    std::istringstream in(motif.substr(equals + 1));
    for (std::string field; std::getline(in, field, ',');)
        fields.push_back(std::stoul(field, nullptr, 0));
    ASSERT_GE(fields.size(), 3u) << motif;
    constexpr unsigned long decorations = 1UL << 1, minimizeButton = 1UL << 5,
                            maximizeButton = 1UL << 6;
    ASSERT_TRUE(fields[0] & decorations) << motif;
    EXPECT_EQ(fields[2] & (minimizeButton | maximizeButton), 0UL) << motif;
    EXPECT_EQ(windowProperty(window, "_NET_WM_ALLOWED_ACTIONS").find("MAXIMIZE"),
              std::string::npos);
}

// The app over fake drives, holders and ejector, with its real tray icon, popup and windows.
class Desk : public testing::Test {
protected:
    void SetUp() override {
        QUORVEL_REQUIRE_DESKTOP();
        Preferences::shared().setOnboardingDone(true);
        Preferences::shared().setWelcomeShown(true);
        // The bubble that follows a closed onboarding would come up in a later test.
        ui::Onboarding::setTimings({std::chrono::milliseconds(800), std::chrono::hours(1)});
        app = std::make_unique<QuorvelApp>(test::fakeServices(drives, ejector, holders),
                                           QuorvelApp::driveList);
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        icon = test::settledTrayIcon(*app->extra().trayIcon());
        ASSERT_FALSE(icon.isEmpty()) << "the tray never showed the icon";
    }
    void TearDown() override {
        for (ui::HostedWindow* host : {ui::SettingsWindow::window(), ui::Onboarding::window()})
            if (host)
                host->closeWindow();
        ui::Welcome::shared().dismiss();
        app.reset();
        test::runPosted();
    }

    AppModel& model() { return app->model(); }
    void addDrive(const std::string& disk, const std::string& label) {
        drives.add(disk, {label});
        model().monitor().refresh();
    }
    void removeDrive(const std::string& disk) {
        drives.remove(disk);
        model().monitor().refresh();
    }
    // Opens the popup with a click on the tray icon.
    DriveListView* openPopup() {
        if (!app->extra().isOpen()) {
            EXPECT_TRUE(test::clickTrayIcon(*test::desktop, icon));
        }
        EXPECT_TRUE(test::spinUntil(5, [&] { return app->extra().isOpen(); }));
        return app->extra().window() ? app->extra().window()->findChild<DriveListView*>() : nullptr;
    }
    QWidget* detailsWindow() {
        auto* panel = dynamic_cast<ui::ReadinessPanel*>(model().existingPanel());
        return panel ? panel->window() : nullptr;
    }
    // A busy drive explained in the details window.
    void explainBusy(const std::string& disk, const std::string& label) {
        addDrive(disk, label);
        ejector.always(disk, EjectResult::busy(4242));
        holders.set("/media/" + label,
                    {test::assessment(4242, HolderCategory::ask, "app", "Viewer", true),
                     test::assessment(4243, HolderCategory::safe, "pager", "less", true)});
        for (const Drive& d : Drive::group(model().monitor().volumes()))
            if (d.id == disk)
                model().eject(d);
        ASSERT_TRUE(test::spinUntil(10, [&] {
            return model().readiness() && model().readiness()->drive().id == disk &&
                   detailsWindow() && detailsWindow()->isVisible();
        }));
    }
    // Clicks the middle of `widget` as a user would.
    void click(const QWidget* widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        ASSERT_TRUE(test::desktop->xdotool("mousemove " + std::to_string(at.x()) + " " +
                                           std::to_string(at.y()) + " click 1"));
    }
    bool onScreen(const QWidget* window) { return available().contains(window->frameGeometry()); }

    FakeDrives drives;
    FakeEjector ejector{drives};
    FakeHolders holders;
    std::unique_ptr<QuorvelApp> app;
    QRect icon;
};

TEST_F(Desk, PopupTakesItsContentsHeightAsDrivesComeAndGoAndScrollsRowsThatDoNotFit) {
    addDrive("sdb", "First");
    addDrive("sdc", "Second");
    DriveListView* list = openPopup();
    ASSERT_NE(list, nullptr);
    QWidget* popup = app->extra().window();
    const auto fitsItsContent = [&] {
        return popup->height() - list->height() <= 4 && list->height() == list->naturalHeight();
    };
    ASSERT_TRUE(test::spinUntil(5, fitsItsContent));
    const int twoRows = popup->height();
    const int rowHeight = list->rows().front()->height();
    EXPECT_GT(popup->frameGeometry().top(), icon.bottom()) << "the popup covers the icon";
    EXPECT_TRUE(onScreen(popup));

    // Drives mounted while it is open: it grows by their rows, none squeezed or stretched.
    for (int i = 0; i < 4; ++i)
        addDrive("sd" + std::string(1, char('d' + i)), "More" + std::to_string(i));
    ASSERT_TRUE(test::spinUntil(5, [&] {
        return list->rows().size() == 6 && fitsItsContent() && popup->height() > twoRows;
    }));
    for (const ui::DriveRow* row : list->rows())
        EXPECT_EQ(row->height(), rowHeight);
    EXPECT_EQ(popup->height() - twoRows, 4 * (rowHeight + 2));
    EXPECT_FALSE(list->rowsArea()->verticalScrollBar()->isVisible());
    EXPECT_TRUE(onScreen(popup));

    // And unmounted again: back to its first height.
    for (int i = 0; i < 4; ++i)
        removeDrive("sd" + std::string(1, char('d' + i)));
    ASSERT_TRUE(
        test::spinUntil(5, [&] { return list->rows().size() == 2 && popup->height() == twoRows; }));

    // More drives than the screen holds: the rows scroll; title, Eject All and the bottom bar
    // stay in view; the popup ends inside the screen and never covers the icon.
    for (int i = 0; i < 30; ++i)
        addDrive("sx" + std::to_string(i), "Many" + std::to_string(i));
    ASSERT_TRUE(test::spinUntil(5, [&] {
        return list->rows().size() == 32 && list->rowsArea()->verticalScrollBar()->isVisible();
    }));
    ASSERT_TRUE(test::spinUntil(5, [&] { return onScreen(popup); }))
        << "frame " << popup->frameGeometry().top() << ".." << popup->frameGeometry().bottom();
    EXPECT_GT(popup->frameGeometry().top(), icon.bottom());
    for (const QWidget* part : {static_cast<const QWidget*>(list->quitButton()),
                                static_cast<const QWidget*>(list->ejectAllButton())}) {
        const QRect inPopup(part->mapTo(popup, QPoint(0, 0)), part->size());
        EXPECT_TRUE(popup->rect().contains(inPopup)) << part->metaObject()->className();
        EXPECT_TRUE(part->isVisible());
    }
}

TEST_F(Desk, PopupMakesWayForTheDetailsWindowAndForgetsItsHover) {
    addDrive("sdb", "Calm");
    DriveListView* list = openPopup();
    ASSERT_NE(list, nullptr);
    ui::DriveRow* row = list->rows().front();
    click(row->ejectButton()); // no holders, nothing busy: it ejects
    ASSERT_TRUE(test::spinUntil(5, [&] { return list->rows().empty(); }));

    explainBusy("sdc", "Held");
    EXPECT_FALSE(app->extra().isOpen()) << "the details window shows, the popup goes";

    // The pointer was over a row when the popup closed: no row is lit at the next opening.
    addDrive("sdd", "Other");
    list = openPopup();
    const QPoint over = list->rows().back()->mapToGlobal(QPoint(20, 10));
    ASSERT_TRUE(test::desktop->xdotool("mousemove " + std::to_string(over.x()) + " " +
                                       std::to_string(over.y())));
    ASSERT_TRUE(test::spinUntil(5, [&] { return list->rows().back()->hovering(); }));
    app->extra().hide();
    list = openPopup();
    for (const ui::DriveRow* r : list->rows()) {
        if (!r->underMouse()) {
            EXPECT_FALSE(r->hovering()) << r->drive().id;
        }
    }
}

TEST_F(Desk, DetailsWindowComesBackOnScreenAfterEachEjectAll) {
    for (const char* label : {"Alpha", "Beta"}) {
        const std::string disk = std::string("s") + label;
        addDrive(disk, label);
        ejector.always(disk, EjectResult::busy(4242));
        holders.set(std::string("/media/") + label,
                    {test::assessment(4242, HolderCategory::ask, "app", "Viewer", true)});
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool ended = false;
        model().ejectAll(false, [&] { ended = true; });
        ASSERT_TRUE(test::spinUntil(
            10, [&] { return ended && detailsWindow() && detailsWindow()->isVisible(); }));
        // Once the window manager has framed it, the whole frame is on screen.
        ASSERT_TRUE(test::spinUntil(5,
                                    [&] {
                                        return detailsWindow()->frameGeometry() !=
                                                   detailsWindow()->geometry() &&
                                               onScreen(detailsWindow());
                                    }))
            << "frame at " << detailsWindow()->frameGeometry().x() << ","
            << detailsWindow()->frameGeometry().y();
        // Cancel goes on with the queued drive, in the same window, on screen too.
        auto* view = detailsWindow()->findChild<ui::ReadinessView*>();
        const std::string first = model().readiness()->drive().id;
        view->cancel();
        ASSERT_TRUE(test::spinUntil(10, [&] {
            return model().readiness() && model().readiness()->drive().id != first &&
                   detailsWindow()->isVisible();
        }));
        ASSERT_TRUE(test::spinUntil(5, [&] { return onScreen(detailsWindow()); }));
        detailsWindow()->close(); // idle: clears the drive and the queue
        ASSERT_TRUE(test::spinUntil(5, [&] { return withdrawn(detailsWindow()); }));
    }

    // A place the user chose is kept while it is on screen.
    explainBusy("sAlpha", "Alpha");
    // A user moves a window that the window manager has framed and put in its place.
    const auto settled = [&] {
        return detailsWindow()->frameGeometry() != detailsWindow()->geometry() &&
               serverPosition(detailsWindow()) == detailsWindow()->geometry().topLeft();
    };
    ASSERT_TRUE(test::spinUntil(10, settled))
        << "frame " << detailsWindow()->frameGeometry().y() << " geometry "
        << detailsWindow()->geometry().x() << "," << detailsWindow()->geometry().y() << " server "
        << serverPosition(detailsWindow()).value_or(QPoint(-1, -1)).x() << ","
        << serverPosition(detailsWindow()).value_or(QPoint(-1, -1)).y();
    // The user's place, as the window manager takes it: it puts the frame there give or take its
    // own borders' accounting, so places count as the same within a title bar's height.
    const auto near = [](const QPoint& a, const QPoint& b) {
        return std::abs(a.x() - b.x()) <= 24 && std::abs(a.y() - b.y()) <= 24;
    };
    const QPoint wanted = available().topLeft() + QPoint(40, 60);
    detailsWindow()->move(wanted);
    QPoint chosen;
    // The move is done once the X server has the window where Qt says it is.
    ASSERT_TRUE(test::spinUntil(10,
                                [&] {
                                    chosen = detailsWindow()->frameGeometry().topLeft();
                                    return near(chosen, wanted) &&
                                           serverPosition(detailsWindow()) ==
                                               detailsWindow()->geometry().topLeft();
                                }))
        << "frame at " << chosen.x() << "," << chosen.y() << ", server at "
        << serverPosition(detailsWindow()).value_or(QPoint(-1, -1)).x() << ","
        << serverPosition(detailsWindow()).value_or(QPoint(-1, -1)).y();
    detailsWindow()->close();
    // Shown again only once the window manager let it go, as a user's next look would be; a map
    // racing the unmap is placed by the window manager, not by the app.
    ASSERT_TRUE(test::spinUntil(5, [&] { return withdrawn(detailsWindow()); }));
    explainBusy("sAlpha", "Alpha");
    QPoint back;
    EXPECT_TRUE(test::spinUntil(5,
                                [&] {
                                    back = detailsWindow()->frameGeometry().topLeft();
                                    return near(back, chosen) && onScreen(detailsWindow());
                                }))
        << "frame at " << back.x() << "," << back.y() << ", chosen " << chosen.x() << ","
        << chosen.y();
}

TEST_F(Desk, AWindowTheUserAsksForComesAboveTheFloatingDetailsWindow) {
    explainBusy("sdb", "Held");
    ui::SettingsWindow::show(model(), ui::SettingsView::Tab::general);
    QWidget* settings = ui::SettingsWindow::window()->window();
    ASSERT_TRUE(test::spinUntil(5, [&] { return settings->isVisible(); }));
    ASSERT_TRUE(available().contains(settings->frameGeometry()));
    ASSERT_TRUE(settings->frameGeometry().intersects(detailsWindow()->frameGeometry()));
    // Where the two overlap, the screen shows the settings window.
    const QRect area = settings->geometry().intersected(detailsWindow()->geometry());
    ASSERT_FALSE(area.isEmpty());
    EXPECT_TRUE(test::spinUntil(5, [&] {
        const QImage shown = screenAt(area);
        const QImage own =
            settings->grab(QRect(settings->mapFromGlobal(area.topLeft()), area.size()))
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        return differingPixels(shown, own) < area.width() * area.height() / 20;
    })) << "the settings window is hidden behind the details window";
}

// Tabs through `window` and checks that the screen around each control that takes the focus
// changes when it does: a focus ring the user can see.
void expectVisibleFocus(QWidget* window, int presses) {
    window->activateWindow();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == window; }));
    QWidget* previous = QApplication::focusWidget();
    for (int i = 0; i < presses; ++i) {
        QWidget* before = QApplication::focusWidget();
        const auto regionOf = [](const QWidget* w) {
            return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).adjusted(-3, -3, 3, 3);
        };
        ASSERT_TRUE(test::desktop->xdotool("key Tab"));
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::focusWidget() != before; }));
        QWidget* now = QApplication::focusWidget();
        ASSERT_NE(now, nullptr);
        const QRect region = regionOf(now);
        // The same area with the focus moved on: the ring goes with it. Each picture follows a
        // repaint, whose drawing reaches the X server before the request for the picture.
        window->repaint();
        const QImage focused = screenAt(region);
        ASSERT_TRUE(test::desktop->xdotool("key Tab"));
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::focusWidget() != now; }));
        window->repaint();
        const QImage unfocused = screenAt(region);
        EXPECT_GE(differingPixels(focused, unfocused), 12)
            << "no visible focus on " << now->metaObject()->className() << " \""
            << now->objectName().toStdString() << "\"";
        // And it stands out from what was there, as a control's edge must.
        EXPECT_GE(strongestChange(focused, unfocused), 3.0)
            << "a faint focus ring on " << now->metaObject()->className() << " \""
            << now->objectName().toStdString() << "\"";
        // Back one, so the next press reaches the control after this one.
        ASSERT_TRUE(test::desktop->xdotool("key shift+Tab"));
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::focusWidget() == now; }));
        previous = now;
    }
    (void)previous;
}

TEST_F(Desk, EveryControlReachedByTabShowsItHasTheFocus) {
    explainBusy("sdb", "Held");
    {
        SCOPED_TRACE("details window");
        expectVisibleFocus(detailsWindow(), 6);
    }
    ui::SettingsWindow::show(model(), ui::SettingsView::Tab::general);
    {
        SCOPED_TRACE("settings");
        expectVisibleFocus(ui::SettingsWindow::window()->window(), 5);
    }
    ui::SettingsWindow::window()->closeWindow();
    ui::Onboarding::show(model());
    {
        SCOPED_TRACE("onboarding");
        expectVisibleFocus(ui::Onboarding::window()->window(), 3);
    }
}

// The popup opens with the keyboard focus on none of its controls, so a key pressed at once
// ejects nothing; the first Tab reaches the first drive's eject button and shows its ring. Each
// opening starts so, also after Tab had reached a drive. Escape and Ctrl+W close it.
TEST_F(Desk, PopupOpensWithNothingFocusedAndClosesByItsKeys) {
    addDrive("sdb", "One");
    addDrive("sdc", "Two");
    for (const char* closeKey : {"Escape", "ctrl+w"}) {
        SCOPED_TRACE(closeKey);
        DriveListView* list = openPopup();
        ASSERT_NE(list, nullptr);
        QWidget* popup = app->extra().window();
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activePopupWidget() == popup; }));
        test::runPosted();
        QWidget* focus = QApplication::focusWidget();
        for (const ui::DriveRow* row : list->rows())
            EXPECT_NE(focus, row->ejectButton()) << row->drive().id;
        EXPECT_NE(focus, list->ejectAllButton());
        ASSERT_TRUE(test::desktop->xdotool("key space"));
        ASSERT_TRUE(test::desktop->xdotool("key Return"));
        test::spinPast(std::chrono::milliseconds(300));
        EXPECT_TRUE(ejector.calls().empty()) << "a key pressed at once ejected a drive";
        EXPECT_TRUE(app->extra().isOpen());

        ui::DriveRow* first = list->rows().front();
        const QRect region =
            QRect(first->ejectButton()->mapToGlobal(QPoint()), first->ejectButton()->size())
                .adjusted(-3, -3, 3, 3);
        popup->repaint();
        const QImage before = screenAt(region);
        ASSERT_TRUE(test::desktop->xdotool("key Tab"));
        ASSERT_TRUE(test::spinUntil(5, [&] {
            return QApplication::focusWidget() == first->ejectButton();
        })) << "the first Tab did not reach the first drive";
        popup->repaint();
        EXPECT_GE(strongestChange(screenAt(region), before), 3.0) << "no ring on the eject button";
        // Tab on to the second drive's button, then close: the next opening starts afresh.
        ASSERT_TRUE(test::desktop->xdotool("key Tab"));
        ASSERT_TRUE(test::spinUntil(
            5, [&] { return QApplication::focusWidget() == list->rows().back()->ejectButton(); }));
        ASSERT_TRUE(test::desktop->xdotool(std::string("key ") + closeKey));
        EXPECT_TRUE(test::spinUntil(5, [&] { return !app->extra().isOpen(); }));
        EXPECT_TRUE(ejector.calls().empty());
    }
}

TEST_F(Desk, EscapeAndCtrlWCloseSettingsAndOnboarding) {
    for (const char* key : {"Escape", "ctrl+w"}) {
        SCOPED_TRACE(key);
        ui::SettingsWindow::show(model(), ui::SettingsView::Tab::general);
        QWidget* settings = ui::SettingsWindow::window()->window();
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == settings; }));
        ASSERT_TRUE(test::desktop->xdotool(std::string("key ") + key));
        EXPECT_TRUE(test::spinUntil(5, [] { return ui::SettingsWindow::window() == nullptr; }));

        Preferences::shared().setOnboardingDone(false);
        ui::Onboarding::show(model());
        QWidget* onboarding = ui::Onboarding::window()->window();
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == onboarding; }));
        ASSERT_TRUE(test::desktop->xdotool(std::string("key ") + key));
        EXPECT_TRUE(test::spinUntil(5, [] { return ui::Onboarding::window() == nullptr; }));
        EXPECT_TRUE(Preferences::shared().onboardingDone());
    }
}

TEST_F(Desk, NamesWithMarkupShowTheirCharacters) {
    const QString name = QStringLiteral("<h1>BIG &amp; bold");
    addDrive("sdb", name.toStdString());
    DriveListView* list = openPopup();
    ASSERT_NE(list, nullptr);
    ui::DriveRow* row = list->rows().front();
    ui::StyledLabel* title = nullptr;
    for (auto* label : row->findChildren<ui::StyledLabel*>())
        if (label->text() == name)
            title = label;
    ASSERT_NE(title, nullptr) << "the label does not hold the name as it is";
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    // Drawn as its characters: the ink spans about the width of the literal text, not a
    // heading of three letters.
    const QImage drawn = title->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb background = drawn.pixel(drawn.width() - 1, drawn.height() - 1);
    int right = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            if (drawn.pixel(x, y) != background)
                right = std::max(right, x);
    const int literal = QFontMetrics(title->font()).horizontalAdvance(name);
    EXPECT_NEAR(right, std::min(literal, drawn.width()), 12);
    // The tool tip shows the name as it is too.
    QTextDocument tip;
    tip.setHtml(row->ejectButton()->toolTip());
    EXPECT_EQ(tip.toPlainText(), "Eject “" + name + "”");
    app->extra().hide();

    // The details window's title and the confirmation's title.
    explainBusy("sdc", "<i>Held");
    auto* view = detailsWindow()->findChild<ui::ReadinessView*>();
    auto* heading = view->findChild<ui::StyledLabel*>("title");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "“<i>Held” is still in use");
    EXPECT_EQ(heading->textFormat(), Qt::PlainText);
}

// Busy with `count` holders, so the holder list wants more room than a small screen has.
std::vector<Assessment> manyHolders(int count) {
    std::vector<Assessment> holders;
    for (int i = 0; i < count; ++i)
        holders.push_back(test::assessment(5000 + i, HolderCategory::ask, "app" + std::to_string(i),
                                           "Viewer " + std::to_string(i), true));
    return holders;
}

TEST_F(Desk, DetailsWindowFitsTheScreenAndItsHoldersScroll) {
    addDrive("sdb", "Crowded");
    ejector.always("sdb", EjectResult::busy(5000));
    holders.set("/media/Crowded", manyHolders(14));
    for (const Drive& d : Drive::group(model().monitor().volumes()))
        model().eject(d);
    ASSERT_TRUE(
        test::spinUntil(10, [&] { return detailsWindow() && detailsWindow()->isVisible(); }));
    QWidget* window = detailsWindow();
    // Once framed, the whole frame lies inside the available area, whatever the screen.
    ASSERT_TRUE(test::spinUntil(
        10, [&] { return window->frameGeometry() != window->geometry() && onScreen(window); }))
        << "frame " << window->frameGeometry().height() << " high on a screen with "
        << available().height();
    auto* list = window->findChild<QScrollArea*>("holders");
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(test::spinUntil(5, [&] { return list->verticalScrollBar()->isVisible(); }))
        << "the rows scroll inside";
    for (const char* name : {"cancel", "primary"}) {
        auto* button = window->findChild<QPushButton*>(name);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(window->rect().contains(QRect(button->mapTo(window, QPoint()), button->size())))
            << name << " lies outside the window";
    }
}

TEST_F(Desk, SettingsAppsTabKeepsNamesAndButtonsInView) {
    const std::string longName(180, 'W');
    Preferences::shared().modifyAlwaysClose([&](std::set<std::string>& rules) {
        rules = {"a|" + longName,
                 "b|"
                 "\u05d0\u05e4\u05dc\u05d9\u05e7\u05e6\u05d9\u05d4 "
                 "\u05d0\u05e8\u05d5\u05db\u05d4 \u05de\u05d0\u05d5\u05d3 "
                 "\u05e2\u05dd \u05e9\u05dd \u05d0\u05e8\u05d5\u05da \u05de\u05d0"
                 "\u05d5\u05d3 \u05de\u05d0\u05d5\u05d3 2024",
                 "c|Short"};
        for (int i = 0; i < 20; ++i)
            rules.insert("r" + std::to_string(i) + "|Program " + std::to_string(i));
    });
    ui::SettingsWindow::show(model(), ui::SettingsView::Tab::apps);
    QWidget* settings = ui::SettingsWindow::window()->window();
    ASSERT_TRUE(test::spinUntil(10,
                                [&] {
                                    return settings->isVisible() &&
                                           settings->frameGeometry() != settings->geometry() &&
                                           onScreen(settings);
                                }))
        << "frame " << settings->frameGeometry().width() << "x"
        << settings->frameGeometry().height();
    const auto buttons = settings->findChildren<QPushButton*>("askAgain");
    ASSERT_EQ(buttons.size(), 23);
    QScrollArea* area = nullptr;
    for (auto* a : settings->findChildren<QScrollArea*>())
        if (a->isVisible())
            area = a;
    ASSERT_NE(area, nullptr);
    const auto inView = [&](const QWidget* w) {
        const QRect r(w->mapTo(area->viewport(), QPoint()), w->size());
        return r.left() >= 0 && r.right() < area->viewport()->width();
    };
    for (const QPushButton* button : buttons)
        EXPECT_TRUE(inView(button)) << button->property("rule").toString().toStdString();
    // Tab through every button: the view scrolls up and down, never sideways.
    settings->activateWindow();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == settings; }));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(test::desktop->xdotool("key Tab"));
    test::spinPast(std::chrono::milliseconds(200));
    EXPECT_EQ(area->horizontalScrollBar()->value(), 0);
    EXPECT_LE(area->widget()->width(), area->viewport()->width());
}

TEST_F(Desk, MinimizedSettingsComesBackWhenAskedFor) {
    ui::SettingsWindow::show(model(), ui::SettingsView::Tab::general);
    QWidget* settings = ui::SettingsWindow::window()->window();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == settings; }));
    ASSERT_TRUE(test::desktop->xdotool("windowminimize " + std::to_string(settings->winId())));
    ASSERT_TRUE(test::spinUntil(
        5, [&] { return settings->isMinimized() && !settings->windowHandle()->isExposed(); }));
    ui::SettingsWindow::show(model(), ui::SettingsView::Tab::general);
    EXPECT_TRUE(test::spinUntil(5, [&] {
        return !settings->isMinimized() && settings->windowHandle()->isExposed() &&
               QApplication::activeWindow() == settings;
    }));
    EXPECT_EQ(ui::SettingsWindow::window()->window(), settings) << "the same window, restored";
}

TEST_F(Desk, ReturnPressesTheFocusedButtonInEveryWindow) {
    // The popup: "Settings…" focused by Tab, then Return.
    addDrive("sdb", "One");
    addDrive("sdc", "Two");
    DriveListView* list = openPopup();
    ASSERT_NE(list, nullptr);
    QWidget* popup = app->extra().window();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activePopupWidget() == popup; }));
    ASSERT_TRUE(test::spinUntil(5, [&] {
        if (QApplication::focusWidget() == list->settingsButton())
            return true;
        test::desktop->xdotool("key Tab");
        return false;
    }));
    ASSERT_TRUE(test::desktop->xdotool("key Return"));
    ASSERT_TRUE(test::spinUntil(5, [] { return ui::SettingsWindow::window() != nullptr; }))
        << "Return on the focused button did nothing";
    ui::SettingsWindow::window()->closeWindow();
    app->extra().hide();

    // Onboarding: Return on the focused "Settings…" opens settings, not "Done".
    Preferences::shared().setOnboardingDone(false);
    ui::Onboarding::show(model());
    QWidget* onboarding = ui::Onboarding::window()->window();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == onboarding; }));
    auto* settingsButton = onboarding->findChildren<QPushButton*>().front();
    for (auto* b : onboarding->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Settings…"))
            settingsButton = b;
    ASSERT_TRUE(test::spinUntil(5, [&] {
        if (QApplication::focusWidget() == settingsButton)
            return true;
        test::desktop->xdotool("key Tab");
        return false;
    }));
    ASSERT_TRUE(test::desktop->xdotool("key Return"));
    EXPECT_TRUE(test::spinUntil(5, [] { return ui::SettingsWindow::window() != nullptr; }));
    EXPECT_NE(ui::Onboarding::window(), nullptr) << "Return pressed Done instead";
}

// Tab from the window's first control visits its controls top to bottom, and left to right
// within a line, as the window reads.
void expectReadingOrder(QWidget* window, int presses) {
    window->activateWindow();
    ASSERT_TRUE(test::spinUntil(5, [&] {
        return QApplication::activeWindow() == window ||
               QApplication::activePopupWidget() == window;
    }));
    std::vector<QWidget*> visited;
    for (int i = 0; i < presses; ++i) {
        QWidget* before = QApplication::focusWidget();
        ASSERT_TRUE(test::desktop->xdotool("key Tab"));
        ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::focusWidget() != before; }));
        QWidget* now = QApplication::focusWidget();
        if (!visited.empty() && now == visited.front())
            break; // round once
        visited.push_back(now);
    }
    ASSERT_GE(visited.size(), 2u);
    // Start from the control that comes first in reading order.
    const auto place = [](const QWidget* w) { return QRect(w->mapToGlobal(QPoint()), w->size()); };
    const auto first = std::min_element(visited.begin(), visited.end(), [&](auto* a, auto* b) {
        const QRect ra = place(a), rb = place(b);
        return ra.top() != rb.top() ? ra.top() < rb.top() : ra.left() < rb.left();
    });
    std::rotate(visited.begin(), first, visited.end());
    for (size_t i = 1; i < visited.size(); ++i) {
        const QRect a = place(visited[i - 1]), b = place(visited[i]);
        const bool sameLine = b.top() <= a.bottom() && a.top() <= b.bottom();
        EXPECT_TRUE(sameLine ? b.left() > a.left() : b.top() > a.top())
            << visited[i - 1]->metaObject()->className() << " \""
            << visited[i - 1]->objectName().toStdString() << "\" then "
            << visited[i]->metaObject()->className() << " \""
            << visited[i]->objectName().toStdString() << "\"";
    }
}

TEST_F(Desk, TabFollowsTheReadingOrder) {
    addDrive("sdb", "One");
    addDrive("sdc", "Two");
    openPopup();
    {
        SCOPED_TRACE("popup");
        expectReadingOrder(app->extra().window(), 20);
    }
    app->extra().hide();
    Preferences::shared().setOnboardingDone(false);
    ui::Onboarding::show(model());
    {
        SCOPED_TRACE("onboarding");
        expectReadingOrder(ui::Onboarding::window()->window(), 10);
    }
}

TEST_F(Desk, WindowKindsAsTheDesktopKnowsThem) {
    explainBusy("sdb", "Held");
    QWidget* details = detailsWindow();
    ASSERT_TRUE(test::spinUntil(5, [&] {
        return windowProperty(details, "_NET_WM_ALLOWED_ACTIONS").find("_NET_WM_ACTION_CLOSE") !=
               std::string::npos;
    }));
    expectNoMinimizeOrMaximize(details);
    EXPECT_NE(windowProperty(details, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_NORMAL"),
              std::string::npos);
    EXPECT_EQ(windowProperty(details, "_NET_WM_STATE").find("ABOVE"), std::string::npos)
        << "the details window stays above every other";

    // Another program's window comes above it when used; asked for again, it comes to the front.
    QWidget other;
    other.setWindowTitle("Terminal");
    other.resize(details->size() + QSize(40, 40));
    other.move(details->pos());
    other.show();
    other.raise();
    other.activateWindow();
    ASSERT_TRUE(test::spinUntil(5, [&] { return QApplication::activeWindow() == &other; }));
    const QRect area = details->geometry().adjusted(10, 40, -10, -10);
    const auto showing = [&](QWidget* w) {
        const QImage shown = screenAt(area);
        const QImage own = w->grab(QRect(w->mapFromGlobal(area.topLeft()), area.size()))
                               .toImage()
                               .convertToFormat(QImage::Format_RGB32);
        return differingPixels(shown, own) < area.width() * area.height() / 20;
    };
    EXPECT_TRUE(test::spinUntil(5, [&] { return showing(&other); }))
        << "the details window covers the window in use";
    dynamic_cast<ui::ReadinessPanel*>(model().existingPanel())->show();
    EXPECT_TRUE(test::spinUntil(5, [&] { return showing(details); }))
        << "shown again, it did not come to the front";

    // The force confirmation is a dialog without minimize or maximize.
    auto* view = details->findChild<ui::ReadinessView*>();
    model().readiness()->setAttempted(true); // a failed attempt offers the force
    view->confirmForce();
    ASSERT_TRUE(test::spinUntil(
        5, [&] { return view->forceConfirmation() && view->forceConfirmation()->isVisible(); }));
    QWidget* sheet = view->forceConfirmation();
    ASSERT_TRUE(test::spinUntil(5, [&] {
        return windowProperty(sheet, "_NET_WM_ALLOWED_ACTIONS").find("=") != std::string::npos;
    })) << windowProperty(sheet, "_NET_WM_ALLOWED_ACTIONS");
    expectNoMinimizeOrMaximize(sheet);
    EXPECT_NE(windowProperty(sheet, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"),
              std::string::npos);
}

TEST_F(Desk, PopupOpensBesideAnIconInASidePanel) {
    // Runs with the panel at a side edge ask for it (QUORVEL_TEST_TRAY_EDGE); the others have
    // none to test.
    const char* edge = std::getenv("QUORVEL_TEST_TRAY_EDGE");
    const bool sideAsked = edge && (std::string(edge) == "left" || std::string(edge) == "right");
    if (!sideAsked)
        GTEST_SKIP() << "the tray is not at a side edge in this run";
    const auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
               std::to_string(r.width()) + "x" + std::to_string(r.height());
    };
    const bool side =
        icon.center().x() < available().left() + 40 || icon.center().x() > available().right() - 40;
    ASSERT_TRUE(side && icon.center().y() >= available().top() + 40)
        << "the icon is not in a side panel: icon " << text(icon) << ", available "
        << text(available());

    // The icon's window, as the X server has it, lies wholly inside the tray's windows that
    // hold it: none cuts the picture drawn for the window's size.
    QWidget* own = test::trayIconWindow(icon);
    ASSERT_NE(own, nullptr);
    const auto boxText = [](const test::ServerBox& b) {
        return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) +
               "x" + std::to_string(b.height);
    };
    std::vector<test::ServerBox> boxes;
    ASSERT_TRUE(test::spinUntil(5, [&] {
        boxes = test::desktop->boxes(static_cast<uint32_t>(own->winId()));
        return boxes.size() >= 2;
    })) << "the icon's window is not in the tray";
    const test::ServerBox& window = boxes.front();
    const test::ServerBox& panel = boxes.back();
    EXPECT_LE(std::max(window.width, window.height), std::min(panel.width, panel.height))
        << "icon window " << boxText(window) << " in a panel " << boxText(panel);
    for (size_t i = 1; i < boxes.size(); ++i)
        EXPECT_TRUE(boxes[i].contains(window))
            << "icon window " << boxText(window) << " cut by " << boxText(boxes[i]);

    addDrive("sdb", "One");
    openPopup();
    QWidget* popup = app->extra().window();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(test::spinUntil(5, [&] { return popup->isVisible() && onScreen(popup); }))
        << "popup " << text(popup->frameGeometry()) << ", available " << text(available());
    const QRect frame = popup->frameGeometry();
    EXPECT_FALSE(frame.intersects(icon)) << "the popup covers the icon";
    EXPECT_TRUE(frame.left() > icon.right() || frame.right() < icon.left())
        << "not beside it: popup " << text(frame) << ", icon " << text(icon) << ", available "
        << text(available());
    EXPECT_TRUE(frame.top() <= icon.bottom() && frame.bottom() >= icon.top())
        << "not level with the icon: popup " << text(frame) << ", icon " << text(icon);
    // Where the X server shows it, not only where Qt asked for it.
    const auto shown = serverPosition(popup);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown, popup->geometry().topLeft());
}

} // namespace
} // namespace quorvel
