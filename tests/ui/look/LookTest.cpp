/*
 * Checks the Look theme layer through its static interface. It covers font sizes scaled from a
 * body size, the colours and palette of each appearance, contrast against every surface text is
 * drawn on, the named symbols and the program's icons, platform wording, and how the application
 * style draws a check box. Look keeps process-wide state, namely the fixed base size and the
 * current appearance, so a test may change it and the fixture's TearDown sets it back. Colours are
 * measured with Look's own contrast and blend helpers, so each threshold applies to what Look
 * actually computes.
 */
#include "App/UI/Look.h"

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <tuple>

using namespace quorvel;
using namespace quorvel::ui;

namespace {

class LookTest : public testing::Test {
protected:
    // Runs after every test and restores the 13-pixel fixed base and the light appearance.
    // setFixedBase and setAppearance change state shared by the whole process, so a test left at
    // 16 pixels or in dark would change what the next test measures.
    void TearDown() override {
        Look::setFixedBase(13);
        Look::setAppearance(Appearance::light);
    }
};

TEST_F(LookTest, TextStylesFollowTheBodySizeByTheReferenceRatios) {
    // Each style is checked at two bases, so a style pinned to one size fails. For example, title2
    // goes from 17 at a 13-pixel body to 21 at a 16-pixel body, both about 1.3 times the body.
    const std::vector<std::tuple<TextStyle, int, int>> cases = {
        // style, pixels at a 13-pixel body, pixels at a 16-pixel body
        {TextStyle::title2, 17, 21},   {TextStyle::title3, 15, 18},
        {TextStyle::headline, 13, 16}, {TextStyle::body, 13, 16},
        {TextStyle::callout, 12, 15},  {TextStyle::subheadline, 11, 14},
        {TextStyle::caption, 10, 12},
    };
    for (const auto& [style, at13, at16] : cases) {
        // The base is set again before each read, so no iteration depends on the base the previous
        // one left.
        Look::setFixedBase(13);
        EXPECT_EQ(Look::font(style).pixelSize(), at13) << int(style);
        Look::setFixedBase(16);
        EXPECT_EQ(Look::font(style).pixelSize(), at16) << int(style);
    }
}

TEST_F(LookTest, WithoutAFixedBaseTheApplicationFontSetsTheBody) {
    // A base of 0 turns the fixed size off, and the body size then comes from the application
    // font. A 20-pixel body gives 26 for title2, the same ratio of about 1.3 as 13 to 17.
    Look::setFixedBase(0);
    const QFont saved = QApplication::font();
    QFont f = saved;
    f.setPixelSize(20);
    QApplication::setFont(f);
    EXPECT_EQ(Look::pixelSize(TextStyle::body), 20);
    EXPECT_EQ(Look::pixelSize(TextStyle::title2), 26);
    // Puts the application font back by hand, because TearDown restores only the base and the
    // appearance.
    QApplication::setFont(saved);
}

TEST_F(LookTest, HeadlineIsSemiboldAndOtherWeightsAreKept) {
    // Headline defaults to DemiBold and body to Normal. An explicit weight passed as the second
    // argument replaces the default in both cases.
    EXPECT_EQ(Look::font(TextStyle::headline).weight(), QFont::DemiBold);
    EXPECT_EQ(Look::font(TextStyle::headline, QFont::Bold).weight(), QFont::Bold);
    EXPECT_EQ(Look::font(TextStyle::body).weight(), QFont::Normal);
    EXPECT_EQ(Look::font(TextStyle::body, QFont::Medium).weight(), QFont::Medium);
}

// WCAG AA for every text style and badge over everything it is drawn on, light and dark,
// computed from the look's colours; the named tints keep the reference hues.
TEST_F(LookTest, EveryTextReachesFourAndAHalfToOneAndTintsKeepTheirHues) {
    // A tint with the hue expected in each appearance; only the hue is compared, so the lightness
    // is free to change for contrast.
    struct Reference {
        Tint tint;
        QColor light, dark;
    };
    const Reference references[] = {
        {Tint::green, QColor(52, 199, 89), QColor(48, 209, 88)},
        {Tint::orange, QColor(255, 149, 0), QColor(255, 159, 10)},
        {Tint::red, QColor(255, 59, 48), QColor(255, 69, 58)},
        {Tint::blue, QColor(0, 122, 255), QColor(10, 132, 255)},
        {Tint::accent, QColor(0, 122, 255), QColor(10, 132, 255)},
    };
    // Every colour is read with the appearance passed explicitly, so the loop does not change the
    // global appearance.
    for (auto a : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(a == Appearance::light ? "light" : "dark");
        const QColor primary = Look::color(Tint::primary, a);
        const QColor window = Look::surface(Surface::window, a);
        // The surfaces text sits on: window, pane, card, bubble card, a holder row and a
        // hovered drive row (the primary colour over the window).
        const std::vector<std::pair<const char*, QColor>> surfaces = {
            {"window", window},
            {"pane", Look::surface(Surface::pane, a)},
            {"card", Look::surface(Surface::card, a)},
            {"bubble", Look::surface(Surface::bubble, a)},
            {"holder row", Look::blend(primary, Look::holderRowFill, window)},
            {"hovered row", Look::blend(primary, Look::hoveredRowFill, window)},
        };
        // Seven text tints against six surfaces give 42 pairs. A tint that passes on the window
        // but fails on, say, a hovered row is reported with both names.
        for (Tint text : {Tint::primary, Tint::secondary, Tint::tertiary, Tint::accent, Tint::red,
                          Tint::green, Tint::orange})
            for (const auto& [name, surface] : surfaces)
                EXPECT_GE(Look::contrast(Look::color(text, a), surface), 4.5)
                    << "tint " << int(text) << " on " << name;
        // Badges: the text in the tint on the tint at 14 % over a holder row.
        for (Tint tint : {Tint::green, Tint::orange, Tint::red, Tint::blue, Tint::secondary}) {
            // A badge draws its text in the tint itself, on a fill made from the same tint.
            const QColor ink = Look::color(tint, a);
            for (const auto& [name, surface] : surfaces) {
                // The fill is the tint blended at 14 % over each surface, so text and fill share a
                // hue and only the tint's lightness against the blend can give 4.5:1.
                const QColor fill = Look::blend(ink, 0.14, surface);
                EXPECT_GE(Look::contrast(ink, fill), 4.5)
                    << "badge " << int(tint) << " on " << name;
            }
        }
        // White titles on filled buttons.
        EXPECT_GE(Look::contrast(Qt::white, Look::accentFill(a)), 4.5);
        // White titles must also reach 4.5:1 on the destructive fill, in both appearances.
        EXPECT_GE(Look::contrast(Qt::white, Look::destructiveFill(a)), 4.5);
        for (const auto& r : references) {
            const QColor given = Look::color(r.tint, a);
            const QColor reference = a == Appearance::light ? r.light : r.dark;
            // Only the HSL hue is compared, within 0.02 of the 0..1 range, which is about 7
            // degrees. A darkened or lightened tint passes, while a different colour does not.
            EXPECT_NEAR(given.hslHueF(), reference.hslHueF(), 0.02) << "hue of " << int(r.tint);
        }
    }
    // Badge and caption text on the old reference green would not pass: the check bites.
    EXPECT_LT(Look::contrast(QColor(52, 199, 89),
                             Look::blend(QColor(52, 199, 89), 0.14, QColor(236, 236, 236))),
              2.0);
}

TEST_F(LookTest, PrimaryAndSecondaryReadOnTheWindowOfEachAppearance) {
    for (auto a : {Appearance::light, Appearance::dark}) {
        // The palette is built for the given appearance without applying it, so the loop checks
        // dark and light without switching the application.
        const QPalette p = Look::palette(a);
        const QColor primary = Look::color(Tint::primary, a);
        const QColor secondary = Look::color(Tint::secondary, a);
        EXPECT_EQ(p.color(QPalette::Active, QPalette::WindowText), primary);
        // Secondary is the primary colour with less alpha, not another colour, so the RGB must
        // match and only the alpha may differ.
        EXPECT_EQ(secondary.rgb(), primary.rgb());
        EXPECT_NEAR(secondary.alphaF(), Look::secondaryOpacity, 0.01);
        EXPECT_EQ(p.color(QPalette::Active, QPalette::Highlight), Look::accentFill(a));
        // Text and window far apart in lightness, the right way round.
        const int gap = primary.lightness() - p.color(QPalette::Window).lightness();
        // Dark needs text lighter than the window and light needs it darker. Negating the gap in
        // light lets one check of more than 150, on the 0..255 lightness scale, cover both.
        EXPECT_GT(a == Appearance::dark ? gap : -gap, 150);
    }
}

TEST_F(LookTest, SetAppearanceGivesTheApplicationThePaletteAndTellsListeners) {
    // The spy is attached before the switch so that it records the one signal the switch sends.
    QSignalSpy spy(Look::instance(), &Look::appearanceChanged);
    // A widget made before the switch, to show that existing widgets take the new palette as well
    // as new ones.
    QWidget existing;
    Look::setAppearance(Appearance::dark);
    // At once, not after the next pass of the event loop: renders right after the switch use it.
    EXPECT_EQ(existing.palette().color(QPalette::Window),
              Look::palette(Appearance::dark).color(QPalette::Window));
    EXPECT_EQ(Look::appearance(), Appearance::dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              Look::palette(Appearance::dark).color(QPalette::Window));
    // Switching the appearance also installs the application style named "quorvel".
    EXPECT_EQ(QApplication::style()->objectName(), "quorvel");
    // Setting the appearance it already has must not emit, so the spy still holds exactly one
    // signal, and that signal carries dark.
    Look::setAppearance(Appearance::dark); // no change, no signal
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<Appearance>(), Appearance::dark);
}

// The colour of the symbol's pixels, and how many of them are drawn.
std::pair<QColor, int> inkOf(const QPixmap& pixmap) {
    // Converted to ARGB32 so that pixelColor reports real alpha, whatever format the pixmap came
    // in.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink;
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Only fully opaque pixels count. Antialiased edges, whose colour is mixed with
            // transparency, neither add to the count nor become the ink. The ink returned is the
            // last opaque pixel, so the colour check below holds only if the symbol is drawn in
            // one colour.
            if (c.alpha() == 255) {
                ink = c;
                ++count;
            }
        }
    return {ink, count};
}

TEST_F(LookTest, EveryNamedSymbolIsShippedAndDrawnInItsTint) {
    // Every symbol name the program uses; each must exist and be drawable, or the UI would show
    // nothing where it expects an icon.
    const char* names[] = {"externaldrive",
                           "externaldrive.fill",
                           "opticaldiscdrive",
                           "diskimage",
                           "eject.fill",
                           "eject.circle",
                           "lock.shield",
                           "checkmark.shield.fill",
                           "checkmark.circle.fill",
                           "questionmark.circle.fill",
                           "gearshape",
                           "gearshape.fill",
                           "pencil.circle.fill",
                           "location.circle.fill",
                           "info.circle",
                           "exclamationmark.circle.fill",
                           "app.badge.checkmark"};
    const QColor green = Look::color(Tint::green);
    for (const char* name : names) {
        ASSERT_TRUE(Look::hasSymbol(name)) << name;
        // Asks for a 20-pixel symbol with 2.0 as the last argument. The check below is on the
        // device-independent size, which must stay 20 by 20.
        const QPixmap pixmap = Look::symbolPixmap(name, green, 20, 2.0);
        EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(20, 20)) << name;
        const auto [ink, count] = inkOf(pixmap);
        // More than 40 opaque pixels rules out a pixmap that is blank or nearly blank.
        EXPECT_GT(count, 40) << name;
        EXPECT_EQ(ink.rgb(), green.rgb()) << name;
        // The tint-based overload must also find the symbol, not only the colour-based pixmap
        // call.
        EXPECT_FALSE(Look::symbol(name, Tint::secondary, 16).isNull()) << name;
    }
}

TEST_F(LookTest, UnknownSymbolsAreNullNotBlankSquares) {
    EXPECT_FALSE(Look::hasSymbol("no.such.symbol"));
    // An empty name is rejected like an unknown one.
    EXPECT_FALSE(Look::hasSymbol(""));
    // A name that steps into a parent directory is rejected as well, so only names in the symbol
    // set count.
    EXPECT_FALSE(Look::hasSymbol("../TrayGlyph"));
    // An unknown name gives a null icon and a null pixmap, which callers can test for, instead of
    // an empty image of the requested size.
    EXPECT_TRUE(Look::symbol("no.such.symbol", Tint::red, 16).isNull());
    EXPECT_TRUE(Look::symbolPixmap("no.such.symbol", Qt::red, 16).isNull());
}

TEST_F(LookTest, TheProgramsOwnIconsRender) {
    // The glyph drawn in white at 22 pixels must have more than 60 opaque pixels, all of them
    // white.
    const auto [ink, count] = inkOf(Look::trayGlyph(Qt::white, 22).pixmap(22, 22));
    EXPECT_GT(count, 60);
    EXPECT_EQ(ink.rgb(), QColor(Qt::white).rgb());
    // The tray's picture reads on a light and on a dark panel: dark ink and a light rim.
    const QImage tray =
        Look::trayIcon().pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    // darkest starts at the top of the 0..1 range and lightest at the bottom, so the first opaque
    // pixel sets both.
    double darkest = 1, lightest = 0;
    for (int y = 0; y < tray.height(); ++y)
        for (int x = 0; x < tray.width(); ++x) {
            const QColor c = tray.pixelColor(x, y);
            // Nearly transparent pixels (alpha below 250) are skipped, so antialiased edges cannot
            // pass for the rim or the ink.
            if (c.alpha() < 250)
                continue;
            darkest = std::min(darkest, double(c.lightnessF()));
            lightest = std::max(lightest, double(c.lightnessF()));
        }
    // The darkest ink must read on a light panel of grey 240, and the lightest rim on a dark panel
    // of grey 30, each at 4.5:1.
    EXPECT_GE(Look::contrast(QColor::fromHslF(0, 0, darkest), QColor(240, 240, 240)), 4.5);
    EXPECT_GE(Look::contrast(QColor::fromHslF(0, 0, lightest), QColor(30, 30, 30)), 4.5);
    const QImage app = Look::appIcon().pixmap(64, 64).toImage();
    ASSERT_FALSE(app.isNull());
    // At 64 pixels, the point (32, 20) lies inside the app icon's body and must be fully opaque,
    // not a hole or a blank icon.
    EXPECT_EQ(app.pixelColor(32, 20).alpha(), 255);
}

TEST_F(LookTest, PlatformNounsShowAsThisBuildNamesThem) {
    // The exact wording this build shows for each platform term, used in buttons and in the
    // full-access text.
    EXPECT_EQ(Look::term(PlatformTerms::hotKey), "Ctrl+Alt+E");
    EXPECT_EQ(Look::term(PlatformTerms::systemBadge), "System");
    EXPECT_EQ(Look::term(PlatformTerms::indexer), "Tracker");
    EXPECT_EQ(Look::term(PlatformTerms::systemHelpers), "system helpers");
}

} // namespace

// A check box drawn by the application style on the window colour: its indicator must read as a
// box in both appearances, not melt into the window.
TEST_F(LookTest, CheckBoxIndicatorStandsOutFromTheWindowInEachAppearance) {
    for (auto a : {Appearance::light, Appearance::dark}) {
        // The appearance is applied first, because the check box takes its palette and style from
        // the application.
        Look::setAppearance(a);
        QCheckBox box(QStringLiteral("Open at login"));
        box.resize(box.sizeHint());
        const QColor window = QApplication::palette().color(QPalette::Window);
        QImage image(box.size(), QImage::Format_ARGB32);
        // The image is filled with the window colour before rendering, so any area the box leaves
        // unpainted reads as the window, as it would on screen.
        image.fill(window);
        box.render(&image);
        QStyleOptionButton option;
        option.initFrom(&box);
        // The indicator's rectangle comes from the style itself, so the scan covers exactly where
        // the box is drawn.
        const QRect indicator =
            box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
        // The most distinct pixel in the indicator, rim or fill.
        int contrast = 0;
        // The loops run to bottom() and right() inclusive, matching QRect's inclusive edges. The
        // largest lightness difference from the window is kept.
        for (int y = indicator.top(); y <= indicator.bottom(); ++y)
            for (int x = indicator.left(); x <= indicator.right(); ++x)
                contrast = std::max(
                    contrast, std::abs(image.pixelColor(x, y).lightness() - window.lightness()));
        // At least one pixel, rim or fill, must differ from the window by more than 25 on the
        // 0..255 lightness scale.
        EXPECT_GT(contrast, 25) << (a == Appearance::dark ? "dark" : "light");
    }
}
