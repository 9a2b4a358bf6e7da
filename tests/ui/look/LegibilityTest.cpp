// Contrast as drawn, read from rendered pixels: antialiasing, opacity and small type lower what
// reaches the screen below what the palette promises.
#include "App/Model/Readiness.h"
#include "App/UI/Badge.h"
#include "App/UI/DriveListView.h"
#include "App/UI/Look.h"
#include "App/UI/OnboardingView.h"
#include "App/UI/ReadinessView.h"
#include "App/UI/SettingsView.h"
#include "App/UI/WelcomeView.h"
#include "tests/ui/support/ModelFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace quorvel::ui {
namespace {

const char* nameOf(Appearance a) {
    return a == Appearance::light ? "light" : "dark";
}

// `widget` alone on a window of `background`, as an image.
QImage drawn(QWidget& widget, const QColor& background) {
    widget.ensurePolished();
    widget.resize(widget.sizeHint().expandedTo(widget.minimumSizeHint()));
    if (widget.layout())
        widget.layout()->activate();
    QImage image(widget.size(), QImage::Format_RGB32);
    image.fill(background);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The most distinct pixel of `area` against `background`, as a WCAG ratio.
double strongest(const QImage& image, const QRect& area, const QColor& background) {
    double best = 1.0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            best = std::max(best, Look::contrast(image.pixelColor(x, y), background));
    return best;
}

// WCAG relative luminance.
double luminance(const QColor& c) {
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The contrast text in `area` shows against `background`: the least among the strongest quarter
// of its ink pixels, so that one dark pixel of an antialiased stroke does not count as a line.
// Ink lies on the same side of the background as the strongest pixel: what a label draws its
// text on (a disc, a pill) may have a rim of the window around it, which is not text.
double asDrawn(const QImage& image, const QRect& area, const QColor& background) {
    const QRect r = area.intersected(image.rect());
    const double behind = luminance(background);
    double strongestContrast = 1.0;
    bool darker = false;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const double c = Look::contrast(pixel, background);
            if (c > strongestContrast) {
                strongestContrast = c;
                darker = luminance(pixel) < behind;
            }
        }
    std::vector<double> ink;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const double c = Look::contrast(pixel, background);
            if (c > 1.2 && (luminance(pixel) < behind) == darker)
                ink.push_back(c);
        }
    if (ink.empty())
        return 1.0;
    std::sort(ink.begin(), ink.end(), std::greater<>());
    return ink[ink.size() / 4];
}

// `view` alone on a window of the appearance, shown (off screen) at its own size, and drawn.
struct OnAWindow {
    std::unique_ptr<QWidget> window;
    QImage image;
};
OnAWindow onAWindow(QWidget* view, Appearance a) {
    OnAWindow out{std::make_unique<QWidget>(), {}};
    QWidget& window = *out.window;
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.setPalette(Look::palette(a));
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    window.show();
    QCoreApplication::processEvents();
    window.resize(window.sizeHint());
    QCoreApplication::processEvents();
    out.image = QImage(window.size(), QImage::Format_RGB32);
    out.image.fill(Look::palette(a).color(QPalette::Window));
    window.render(&out.image);
    return out;
}

// The colour that covers most of `area`: what the text there is drawn on.
QColor commonest(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y)];
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
    return most == counts.end() ? QColor() : QColor(most->first);
}

class Legibility : public testing::Test {
protected:
    void TearDown() override { Look::setAppearance(Appearance::light); }
};

TEST_F(Legibility, ControlEdgesReachThreeToOneOnEverySurface) {
    for (const Appearance a : {Appearance::light, Appearance::dark}) {
        Look::setAppearance(a);
        for (const Surface s : {Surface::window, Surface::pane, Surface::card}) {
            const QColor surface = Look::surface(s, a);
            SCOPED_TRACE(std::string(nameOf(a)) + " surface " + std::to_string(int(s)));
            const std::pair<const char*, std::function<std::unique_ptr<QWidget>()>> controls[] = {
                {"check box", [] { return std::make_unique<QCheckBox>(); }},
                {"button", [] { return std::make_unique<QPushButton>(QStringLiteral("Ask")); }},
            };
            for (const auto& [name, make] : controls) {
                auto control = make();
                QPalette palette = control->palette();
                palette.setColor(QPalette::Window, surface);
                control->setPalette(palette);
                const QImage image = drawn(*control, surface);
                EXPECT_GE(strongest(image, image.rect(), surface), 3.0) << name;
            }
        }
    }
}

TEST_F(Legibility, BadgeTextReachesFourAndAHalfAsDrawn) {
    for (const Appearance a : {Appearance::light, Appearance::dark}) {
        Look::setAppearance(a);
        const QColor behind = Look::blend(Look::color(Tint::primary), Look::holderRowFill,
                                          Look::surface(Surface::window));
        for (const Tint t : {Tint::green, Tint::orange, Tint::red, Tint::blue, Tint::secondary}) {
            SCOPED_TRACE(std::string(nameOf(a)) + " tint " + std::to_string(int(t)));
            for (const char* text : {"Safe to close", "Saving", "System", "Needs OK"}) {
                Badge badge(QString::fromUtf8(text), t);
                const QImage image = drawn(badge, behind);
                const QColor fill = image.pixelColor(3, image.height() / 2);
                EXPECT_GE(asDrawn(image, image.rect().adjusted(5, 1, -5, -1), fill), 4.5) << text;
            }
        }
    }
}

// A check box that has the keyboard focus shows a ring that stands out from what is drawn there
// without it, at 3:1 at least, ticked (filled with the accent) as well as clear, on every surface.
TEST_F(Legibility, FocusRingShowsOnTickedAndClearCheckBoxes) {
    for (const Appearance a : {Appearance::light, Appearance::dark}) {
        Look::setAppearance(a);
        for (const Surface s : {Surface::window, Surface::pane, Surface::card}) {
            for (const bool ticked : {true, false}) {
                for (const QString& caption : {QString(), QStringLiteral("Close it too")}) {
                    SCOPED_TRACE(std::string(nameOf(a)) + " surface " + std::to_string(int(s)) +
                                 (ticked ? " ticked" : " clear") + " \"" + caption.toStdString() +
                                 "\"");
                    QCheckBox box(caption);
                    box.setChecked(ticked);
                    box.ensurePolished();
                    box.resize(box.sizeHint());
                    const QColor surface = Look::surface(s, a);
                    const auto draw = [&](bool focused) {
                        QStyleOptionButton option;
                        option.initFrom(&box);
                        option.text = caption;
                        option.state |= ticked ? QStyle::State_On : QStyle::State_Off;
                        option.state &=
                            ~(QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange);
                        if (focused)
                            option.state |=
                                QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
                        QImage image(box.size(), QImage::Format_RGB32);
                        image.fill(surface);
                        QPainter painter(&image);
                        box.style()->drawControl(QStyle::CE_CheckBox, &option, &painter, &box);
                        return image;
                    };
                    const QImage focused = draw(true), unfocused = draw(false);
                    double strongest = 1.0;
                    for (int y = 0; y < focused.height(); ++y)
                        for (int x = 0; x < focused.width(); ++x)
                            strongest =
                                std::max(strongest, Look::contrast(focused.pixelColor(x, y),
                                                                   unfocused.pixelColor(x, y)));
                    EXPECT_GE(strongest, 3.0);
                }
            }
        }
    }
}

// The default button disabled while the window waits for a writer says so legibly: its title
// reaches 3:1 against its fill as drawn, in light and dark.
TEST_F(Legibility, TheDisabledDefaultButtonSaysWhatTheWindowWaitsFor) {
    Look::setFixedBase(13);
    test::ModelFixture fixture;
    fixture.addDrive("sdb", {"Photos"});
    const auto r =
        fixture.show("sdb", {test::assessment(10, HolderCategory::block, "writing", "dd")});
    for (const Appearance a : {Appearance::light, Appearance::dark}) {
        Look::setAppearance(a);
        SCOPED_TRACE(nameOf(a));
        auto* view = new ReadinessView(fixture.model(), r);
        const auto [window, image] = onAWindow(view, a);
        auto* primary = view->findChild<QPushButton*>("primary");
        ASSERT_NE(primary, nullptr);
        EXPECT_FALSE(primary->isEnabled());
        EXPECT_TRUE(primary->text().startsWith("Waiting for")) << primary->text().toStdString();
        if (const QString dir = qEnvironmentVariable("QUORVEL_UI_RENDER_DIR"); !dir.isEmpty())
            image.save(dir + "/details-waiting-" + nameOf(a) + ".png"); // for a person to look at
        const QRect area =
            QRect(primary->mapTo(window.get(), QPoint()), primary->size()).adjusted(4, 4, -4, -4);
        const QColor fill = commonest(image, area);
        EXPECT_GE(asDrawn(image, area, fill), 3.0);
        // Still told apart from the window: not an empty frame.
        EXPECT_NE(fill, Look::palette(a).color(QPalette::Window));
    }
}

// Every label with text in the views, in both appearances, measured on the picture.
TEST_F(Legibility, EveryTextInTheWindowsReachesFourAndAHalfAsDrawn) {
    Look::setFixedBase(13);
    test::ModelFixture fixture;
    fixture.addDrive("sdb", {"Photos"});
    fixture.addDrive("sdc", {"Backup", "Archive"});
    fixture.addDrive("loop3", {"Installer"}, true);
    const std::pair<const char*, std::function<std::unique_ptr<QWidget>()>> views[] = {
        {"menu", [&] { return std::make_unique<DriveListView>(fixture.model()); }},
        {"onboarding", [&] { return std::make_unique<OnboardingView>(fixture.model()); }},
        {"welcome",
         [] { return std::make_unique<WelcomeView>(true, 170.0, WelcomeView::Actions{}); }},
        {"settings general",
         [&] {
             return std::make_unique<SettingsView>(fixture.model(), SettingsView::Tab::general);
         }},
        {"settings drives",
         [&] {
             return std::make_unique<SettingsView>(fixture.model(), SettingsView::Tab::drives);
         }},
        {"details",
         [&] {
             const auto r =
                 fixture.show("sdb", {test::assessment(10, HolderCategory::ask, "a", "Viewer"),
                                      test::assessment(11, HolderCategory::safe, "b", "less")});
             return std::make_unique<ReadinessView>(fixture.model(), r);
         }},
    };
    for (const Appearance a : {Appearance::light, Appearance::dark}) {
        Look::setAppearance(a);
        for (const auto& [name, make] : views) {
            SCOPED_TRACE(std::string(nameOf(a)) + " " + name);
            const auto [window, image] = onAWindow(make().release(), a);
            int measured = 0;
            for (const QLabel* label : window->findChildren<QLabel*>()) {
                if (!label->isVisible() || label->text().trimmed().isEmpty() ||
                    label->width() < 4 || label->height() < 4)
                    continue;
                const QRect area(label->mapTo(window.get(), QPoint()), label->size());
                const QColor background = commonest(image, area);
                EXPECT_GE(asDrawn(image, area, background), 4.5)
                    << "\"" << label->text().left(40).toStdString() << "\"";
                ++measured;
            }
            EXPECT_GT(measured, 0);
        }
    }
}

} // namespace
} // namespace quorvel::ui
