// The welcome bubble: where it goes, what it says, and when it shows.
#include "App/UI/Welcome.h"

#include "App/Desktop/PanelSettings.h"
#include "App/UI/Look.h"
#include "App/UI/StatusIcon.h"
#include "App/UI/WelcomeView.h"
#include "tests/ui/settings/SettingsTestSupport.h"

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <cstdlib>
#include <gmock/gmock.h>

using namespace quorvel;
using namespace quorvel::test;
using namespace quorvel::ui;
using ::testing::Contains;
using ::testing::Not;
using Kind = StatusIcon::Placement::Kind;
using Side = WelcomeView::ArrowSide;

namespace {

const QList<Welcome::Screen> wide = {{QRect(0, 0, 2560, 1440), QRect(0, 30, 2560, 1410)}};

StatusIcon::Placement iconAt(int centreX, int y = 4, int size = 22) {
    return {Kind::shown, QRect(centreX - size / 2, y, size, size)};
}

} // namespace

TEST(WelcomePlacement, UnderTheIconWithinTheScreen) {
    const QSize bubble(360, 200);
    struct Case {
        const char* name;
        StatusIcon::Placement icon;
        QList<Welcome::Screen> screens;
        int x;
        double arrowX;
    };
    const QList<Welcome::Screen> small = {{QRect(0, 0, 1024, 768), QRect(0, 30, 1024, 738)}};
    const Case cases[] = {
        // Centred under the icon, the arrow in the middle of the card.
        {"middle", iconAt(1000), wide, 820, 170},
        // Near the right edge: 8 pt inside the visible frame, the arrow's tip moves right to the
        // icon, beyond the part of the card its base may take (the view leans it).
        {"right edge", iconAt(1010), small, 1024 - 360 - 8, 1010 - 656 - 10},
        {"right, arrow inside", iconAt(900), small, 656, 234},
        // Near the left edge: 8 pt inside, the tip at the icon left of the card.
        {"left edge", iconAt(12), small, 8, -6},
        // Narrower than the bubble: the right-hand limit wins.
        {"narrow screen", iconAt(100), {{QRect(0, 0, 300, 600), QRect(0, 30, 300, 570)}}, -68, 158},
        // An icon in the screen's very corner: the tip stays on the bubble's own window.
        {"corner", iconAt(1023, 4, 2), small, 656, 350},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Welcome::Layout layout = Welcome::place(c.icon, bubble, 190, c.screens, 0);
        EXPECT_TRUE(layout.pointing);
        EXPECT_EQ(layout.side, Side::above);
        EXPECT_EQ(layout.origin.x(), c.x);
        EXPECT_EQ(layout.origin.y(), c.icon.frame.y() + c.icon.frame.height() + 2);
        ASSERT_TRUE(layout.arrowX.has_value());
        EXPECT_DOUBLE_EQ(*layout.arrowX, c.arrowX);
    }
}

TEST(WelcomePlacement, WithoutAnIconToPointAt) {
    const QSize bubble(360, 300);
    const QList<Welcome::Screen> screens = {
        {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040)}, // main
        {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024)}};
    // Centred on the main screen's visible frame and raised by a sixth of its height.
    const QPoint centred(960 - 180, qRound(520 - 150 - 1040 / 6.0));

    const Welcome::Layout hidden = Welcome::place({Kind::hidden, {}}, bubble, 290, screens, 0);
    EXPECT_FALSE(hidden.pointing);
    EXPECT_EQ(hidden.side, Side::none);
    EXPECT_EQ(hidden.origin, centred);
    EXPECT_FALSE(hidden.arrowX.has_value());

    // A tray that shows the icon but does not say where: centred, yet with the visible texts.
    const Welcome::Layout unplaced =
        Welcome::place({Kind::unconfirmed, {}}, bubble, 290, screens, 0);
    EXPECT_TRUE(unplaced.pointing);
    EXPECT_EQ(unplaced.side, Side::none);
    EXPECT_EQ(unplaced.origin, centred);

    // An icon on the second screen puts the bubble on that screen.
    const Welcome::Layout second = Welcome::place(iconAt(3100), bubble, 290, screens, 0);
    EXPECT_EQ(second.origin.x(), 3200 - 360 - 8);
    EXPECT_EQ(second.origin.y(), 4 + 22 + 2);
}

TEST(WelcomePlacement, OverAnIconAtTheBottomOfTheScreen) {
    const QList<Welcome::Screen> screens = {{QRect(0, 0, 1024, 768), QRect(0, 0, 1024, 736)}};
    const StatusIcon::Placement icon{Kind::shown, QRect(989, 742, 22, 22)};
    const Welcome::Layout layout = Welcome::place(icon, QSize(360, 200), 190, screens, 0);
    EXPECT_TRUE(layout.pointing);
    EXPECT_EQ(layout.side, Side::below);
    EXPECT_EQ(layout.origin, QPoint(1024 - 360 - 8, 742 - 190 - 2));
    EXPECT_DOUBLE_EQ(*layout.arrowX, 1000 - 656 - 10);
}

TEST(WelcomePlacement, BesideAnIconInASidePanelWithItsArrowAtTheIcon) {
    // Panels of 28 px at the left or the right of a 1280×800 screen.
    const QList<Welcome::Screen> left = {{QRect(0, 0, 1280, 800), QRect(28, 0, 1252, 800)}};
    const QList<Welcome::Screen> right = {{QRect(0, 0, 1280, 800), QRect(0, 0, 1252, 800)}};
    const int cardTop = WelcomeView::sidePadding;
    const struct {
        const char* name;
        QList<Welcome::Screen> screens;
        QRect icon;
        QPoint origin;
        Side side;
        double arrowY;
    } cases[] = {
        // The tip at the panel's edge of the bubble, level with the icon's middle, from the
        // middle of the title row.
        {"left panel, icon in the middle",
         left,
         QRect(3, 389, 22, 22),
         {28, 400 - cardTop - 32},
         Side::left,
         32},
        // Inside the available area, so the tip ends at the panel's edge.
        {"right panel",
         right,
         QRect(1255, 300, 22, 22),
         {1252 - 360, 311 - cardTop - 32},
         Side::right,
         32},
        // Low on the screen: the bubble stays 8 pt inside it, the arrow moves down the card.
        {"left panel, icon low",
         left,
         QRect(3, 700, 22, 22),
         {28, 800 - 200 - 8},
         Side::left,
         711 - 592 - cardTop},
        // In a corner the bubble stays 8 pt inside the screen; the tip leans up to the icon.
        {"left panel, icon at the top", left, QRect(3, 2, 22, 22), {28, 8}, Side::left, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Welcome::Layout layout =
            Welcome::place({Kind::shown, c.icon}, QSize(360, 200), 190, c.screens, 0);
        EXPECT_TRUE(layout.pointing);
        EXPECT_EQ(layout.side, c.side);
        EXPECT_EQ(layout.origin, c.origin);
        ASSERT_TRUE(layout.arrowY.has_value());
        EXPECT_DOUBLE_EQ(*layout.arrowY, c.arrowY);
        EXPECT_FALSE(layout.arrowX.has_value());
        const QRect bubble(layout.origin, QSize(360, 200));
        EXPECT_FALSE(bubble.intersects(c.icon));
    }

    // The hints opened: the bubble grows downward while it fits, then moves up with its arrow
    // still at the icon.
    const Welcome::Layout middle =
        Welcome::place({Kind::shown, QRect(3, 389, 22, 22)}, QSize(360, 200), 190, left, 0);
    EXPECT_EQ(Welcome::refit(middle, 320, left[0].available).origin, middle.origin);
    const Welcome::Layout grown = Welcome::refit(middle, 500, left[0].available);
    EXPECT_EQ(grown.origin.y(), 800 - 8 - 500);
    EXPECT_DOUBLE_EQ(grown.origin.y() + cardTop + *grown.arrowY, 400);
}

TEST(StatusIconLocate, WhatTheTrayReports) {
    const QList<QRect> screens = {QRect(0, 0, 1024, 768)};
    struct Case {
        const char* name;
        StatusIcon::Facts facts;
        StatusIcon::Placement expected;
    };
    const QRect icon(900, 0, 24, 24);
    const Case cases[] = {
        {"no tray", {false, true, icon, screens}, {Kind::hidden, {}}},
        {"icon not shown", {true, false, icon, screens}, {Kind::hidden, {}}},
        {"tray gives its place", {true, true, icon, screens}, {Kind::shown, icon}},
        {"tray gives no place", {true, true, QRect(), screens}, {Kind::unconfirmed, {}}},
        {"zero width", {true, true, QRect(900, 0, 0, 24), screens}, {Kind::unconfirmed, {}}},
        {"on no screen", {true, true, QRect(2000, 0, 24, 24), screens}, {Kind::hidden, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StatusIcon::locate(c.facts), c.expected);
    }
}

TEST(WelcomeViewContent, PointingAndHints) {
    int resized = 0;
    WelcomeView view(true, 170.0, {{}, [] {}, [&] { ++resized; }, {}});
    view.show();
    auto visibleButton = [&](const QString& text) {
        for (QPushButton* b : view.findChildren<QPushButton*>())
            if (b->text() == text && b->isVisible())
                return true;
        return false;
    };
    EXPECT_THAT(visibleTexts(&view), Contains("Quorvel is in your system tray"));
    EXPECT_TRUE(visibleButton("Show Me"));
    EXPECT_FALSE(visibleButton("Open System Tray Settings"));
    EXPECT_TRUE(visibleButton("Got It"));
    EXPECT_FALSE(view.findChild<QWidget*>("hints")->isVisible());
    const int before = view.fittingSize().height();

    view.openHints();
    EXPECT_EQ(resized, 1);
    EXPECT_TRUE(view.findChild<QWidget*>("hints")->isVisible());
    EXPECT_FALSE(view.findChild<QWidget*>("hintsLink")->isVisible());
    EXPECT_FALSE(visibleButton("Show Me"));
    EXPECT_TRUE(visibleButton("Open System Tray Settings"));
    EXPECT_GT(view.fittingSize().height(), before);

    // A desktop without a known panel settings page: no button that would open nothing, and
    // "Show Me" stays in its place as the way forward.
    WelcomeView nowhere(true, 170.0, {[] {}, {}, [] {}, [] {}});
    nowhere.show();
    nowhere.openHints();
    QStringList shown;
    for (QPushButton* b : nowhere.findChildren<QPushButton*>())
        if (b->isVisible())
            shown << b->text();
    EXPECT_EQ(shown, (QStringList{"Show Me", "Got It"}));

    // The icon hidden: the same way forward, with or without panel settings to open.
    for (const bool settings : {false, true}) {
        SCOPED_TRACE(settings ? "panel settings" : "no panel settings");
        WelcomeView::Actions actions{[] {}, {}, [] {}, [] {}};
        if (settings)
            actions.openSettings = [] {};
        WelcomeView view(false, std::nullopt, actions);
        view.show();
        EXPECT_EQ(view.showMeButton()->isVisible(), !settings);
        EXPECT_EQ(view.openSettingsButton()->isVisible(), settings);
        EXPECT_TRUE(view.gotItButton()->isVisible());
    }

    WelcomeView hidden(false, std::nullopt, {});
    hidden.show();
    EXPECT_EQ(hidden.arrowSide(), Side::none);
    const QStringList texts = visibleTexts(&hidden);
    EXPECT_THAT(texts, Contains("Quorvel is running"));
    EXPECT_TRUE(hidden.findChild<QWidget*>("hints")->isVisible());
    // The desktop's words: the tray and the panel, never a menu bar.
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains("menu bar")) << text.toStdString();
    EXPECT_THAT(texts.join(' ').toStdString(), testing::HasSubstr("system tray"));
}

class WelcomeBubble : public ::testing::Test {
protected:
    void SetUp() override { PrivateHome::reset(); }
    void TearDown() override {
        Welcome::shared().dismiss();
        StatusIcon::setClickHandler({});
        runPosted();
    }
};

// Rendered on the window colour, as the panel shows it over a desktop of that colour: the
// arrow's tip and the card's top edge must be drawn, and without an arrow above, the card keeps
// clear of the top of the image. Light and dark.
TEST(WelcomeViewContent, ArrowAndCardEdgeShowOnTheWindowColour) {
    struct Case {
        std::optional<Side> side;
        bool pointing;
    };
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        Look::setAppearance(appearance);
        const QColor window = QApplication::palette().color(QPalette::Window);
        for (const Case& c : {Case{Side::above, true}, Case{Side::none, false}}) {
            WelcomeView view(c.pointing, 170.0, {}, c.side);
            view.resize(view.fittingSize());
            QImage image(view.size(), QImage::Format_ARGB32);
            image.fill(window);
            view.render(&image);
            // The first row that differs from the window, down the arrow's tip column.
            const int x = WelcomeView::sidePadding + 170;
            int first = -1;
            for (int y = 0; y < image.height() && first < 0; ++y)
                if (std::abs(image.pixelColor(x, y).lightness() - window.lightness()) > 12)
                    first = y;
            const char* name = appearance == Appearance::dark ? "dark" : "light";
            if (c.side == Side::above)
                EXPECT_LE(first, 2) << name << ": the arrow's tip is drawn";
            else
                EXPECT_GE(first, 4) << name << ": the card's edge clears the top";
            EXPECT_GE(first, 0) << name;
        }
    }
    Look::setAppearance(Appearance::light);
}

// The outline that shapes the window where nothing composites: the card and the arrow at its
// edge, never the margin under the card, and right before the bubble is first shown, when its
// children have not been laid out at its size yet.
TEST(WelcomeViewContent, ItsOutlineIsTheCardAndTheArrowBeforeItIsShown) {
    for (const Side side : {Side::none, Side::above, Side::below, Side::left, Side::right}) {
        SCOPED_TRACE(int(side));
        WelcomeView view(side != Side::none, std::nullopt, {}, side);
        view.resize(view.fittingSize());
        view.setArrowX(120.0);
        view.setArrowY(40.0);
        const QRegion shape = view.shape();
        const QRect card = view.cardRect();
        EXPECT_EQ(card.width(), WelcomeView::columnWidth);
        EXPECT_EQ(shape.boundingRect().united(card), shape.boundingRect());
        EXPECT_TRUE(shape.contains(card.center()));
        // Nothing of the margin below the card, but what an arrow there holds.
        const int bottom = view.height() - 1;
        EXPECT_FALSE(shape.contains(QPoint(card.left() + 40, bottom)));
        EXPECT_FALSE(shape.contains(QPoint(card.left() + 40, card.bottom() + 2)));
        // The arrow's tip, a pixel in from it, belongs to the outline.
        const int x = card.left() + 120, y = card.top() + 40;
        const QPoint tipInside = side == Side::above   ? QPoint(x, card.top() - 8)
                                 : side == Side::below ? QPoint(x, card.bottom() + 8)
                                 : side == Side::left  ? QPoint(card.left() - 8, y)
                                 : side == Side::right ? QPoint(card.right() + 8, y)
                                                       : QPoint(-1, -1);
        if (side != Side::none) {
            EXPECT_TRUE(shape.contains(tipInside));
        } else {
            EXPECT_EQ(shape.boundingRect(), card);
        }
    }

    // A tip beyond the card's end, towards an icon in the screen's corner: the base stays off
    // the card's rounded corner, the tip leans out to the icon.
    WelcomeView view(true, 345.0, {}, Side::above);
    view.resize(view.fittingSize());
    const QRect card = view.cardRect();
    const QPolygonF arrow = view.arrowTriangle();
    ASSERT_EQ(arrow.size(), 3);
    EXPECT_DOUBLE_EQ(arrow[1].x(), card.left() + 345.0);
    EXPECT_DOUBLE_EQ((arrow[0].x() + arrow[2].x()) / 2, card.left() + card.width() - 24.0);
    EXPECT_TRUE(view.shape().contains(QPoint(card.left() + 339, card.top() - 8)));
}

TEST_F(WelcomeBubble, WithoutATrayCentredAndClosedByItsButtons) {
    int clicks = 0;
    StatusIcon::setClickHandler([&] { ++clicks; });
    Welcome::shared().show();
    QWidget* panel = Welcome::shared().panel();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<WelcomeView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->pointing());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel->geometry().center().x(), available.center().x());
    EXPECT_LT(panel->geometry().center().y(), available.center().y());

    // A second show replaces the first bubble.
    Welcome::shared().show();
    EXPECT_NE(Welcome::shared().panel(), panel);

    for (QPushButton* b : Welcome::shared().panel()->findChildren<QPushButton*>())
        if (b->text() == "Got It")
            b->click();
    EXPECT_EQ(Welcome::shared().panel(), nullptr);
    EXPECT_EQ(clicks, 0);
}

TEST_F(WelcomeBubble, FirstLaunchShowsItOncePerUser) {
    constexpr std::chrono::milliseconds delay{60};
    Welcome::shared().setTimings({delay});
    Welcome::shared().showIfFirstLaunch();
    EXPECT_TRUE(Preferences::shared().welcomeShown()) << "recorded before the delay";
    EXPECT_EQ(Welcome::shared().panel(), nullptr);
    ASSERT_TRUE(spinUntil(3, [] { return Welcome::shared().panel() != nullptr; }));
    Welcome::shared().dismiss();

    Welcome::shared().showIfFirstLaunch();
    ASSERT_TRUE(spinPast(4 * delay));
    EXPECT_EQ(Welcome::shared().panel(), nullptr);
    // Reopening the running app still shows it.
    Welcome::shared().show();
    EXPECT_NE(Welcome::shared().panel(), nullptr);
    Welcome::shared().setTimings({});
}

TEST_F(WelcomeBubble, UnderTheIconHintsGrowItDownwardAndShowMeClicksTheIcon) {
    int clicks = 0;
    StatusIcon::setClickHandler([&] { ++clicks; });
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect icon(screen.width() - 120, 0, 22, 22);
    StatusIcon::setFactsSource([&] { return StatusIcon::Facts{true, true, icon, {screen}}; });
    Welcome::shared().show();
    StatusIcon::setFactsSource({});
    QWidget* panel = Welcome::shared().panel();
    ASSERT_NE(panel, nullptr);
    auto* view = panel->findChild<WelcomeView*>();
    ASSERT_TRUE(view->pointing());
    EXPECT_EQ(view->arrowSide(), Side::above);
    const QRect before = panel->geometry();
    EXPECT_EQ(before.y(), icon.y() + icon.height() + 2);
    // The arrow's tip is at the icon's centre.
    ASSERT_TRUE(view->arrowX().has_value());
    EXPECT_DOUBLE_EQ(before.x() + 10 + *view->arrowX(), icon.x() + icon.width() / 2.0);

    for (QWidget* link : view->findChildren<QWidget*>("hintsLink"))
        QMetaObject::invokeMethod(link, "linkActivated", Q_ARG(QString, "#hints"));
    ASSERT_TRUE(view->hintsOpen());
    ASSERT_TRUE(spinUntil(5, [&] { return panel->height() > before.height(); }));
    EXPECT_EQ(panel->geometry().topLeft(), before.topLeft()) << "the top edge stays put";

    for (QPushButton* b : view->findChildren<QPushButton*>()) {
        if (b->text() == "Open System Tray Settings") {
            EXPECT_EQ(b->isVisible(), PanelSettings::command().has_value());
        }
    }

    // Show Me from a fresh bubble: it closes and does what a click on the icon does.
    StatusIcon::setFactsSource([&] { return StatusIcon::Facts{true, true, icon, {screen}}; });
    Welcome::shared().show();
    StatusIcon::setFactsSource({});
    for (QPushButton* b : Welcome::shared().panel()->findChildren<QPushButton*>())
        if (b->text() == "Show Me")
            b->click();
    EXPECT_EQ(Welcome::shared().panel(), nullptr);
    EXPECT_EQ(clicks, 1);
}
