/*
 * Keeps the app's visual settings in one process-wide state: the light or dark appearance, an
 * optional fixed body pixel size, and a cache of rendered symbol pixmaps. Text sizes scale from
 * the body size, and colours come from one of two fixed palettes. Contrast helpers composite a
 * colour over its background and step its lightness until a ratio is met. Symbols and icons are
 * rendered from SVG files in embedded resources registered on first use. setAppearance installs
 * the style and palette and emits appearanceChanged, which followDesktop drives from the desktop's
 * setting.
 */
#include "App/UI/Look.h"

#include "App/Model/Sentences.h"
#include "App/UI/DesktopAppearance.h"
#include "App/UI/LookStyle.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QFontInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>
#include <cmath>

// Resources of a static library are registered by hand; outside any namespace, as the macro needs.
static void registerLookResources() {
    Q_INIT_RESOURCE(Look);
}

namespace quorvel::ui {

namespace {

// Shared by every static Look method. fixedBase 0 means following the application font, and
// pixmaps caches symbol renders by name, colour, size and ratio.
struct State {
    Appearance appearance = Appearance::light;
    int fixedBase = 0;
    QHash<QString, QPixmap> pixmaps;
    bool resources = false;
};

State& state() {
    // A function-local static, built on the first call.
    static State s;
    return s;
}

void ensureResources() {
    // Registration happens once per process, on the first call that needs a resource.
    if (!state().resources) {
        registerLookResources();
        state().resources = true;
    }
}

// Reference sizes of the text styles at a 13-pixel body; every style keeps its ratio to the body.
constexpr double referenceBody = 13.0;

// Example: with a 16-pixel body, caption is 16 × 10 / 13 ≈ 12.3, which pixelSize rounds to 12.
// Headline shares the body size and gets its weight from font().
double referenceSize(TextStyle style) {
    switch (style) {
    case TextStyle::title2:
        return 17;
    case TextStyle::title3:
        return 15;
    case TextStyle::headline:
    case TextStyle::body:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::caption:
        return 10;
    }
    return 13;
}

// A positive fixed base wins. Otherwise the application font's pixel size is used when an
// application exists and the size is positive; otherwise the result is 13.
int bodyPixels() {
    if (state().fixedBase > 0)
        return state().fixedBase;
    if (qGuiApp) {
        const int px = QFontInfo(QGuiApplication::font()).pixelSize();
        if (px > 0)
            return px;
    }
    return int(referenceBody);
}

// Every colour of one appearance. The named tints keep their reference hues; their lightness is
// moved until each reaches 4.5:1 against every surface it is drawn on, the badge fill of its own
// colour included.
struct Palette {
    QColor text, accent, green, orange, red, blue;
    QColor window, pane, card, bubble;
    QColor accentFill, destructiveFill;
    // Fusion's own roles: check box and radio indicators are filled with base inside a rim
    // taken from the window, darkened, so in dark base must stand well above the window.
    QColor base, button, alternateBase, toolTipBase;
};

const Palette& colors(Appearance a) {
    // The pane sits a step off the window and the cards a step further, so the cards read as
    // set into the pane in both appearances.
    static const Palette light{
        .text = QColor(29, 29, 31),
        .accent = QColor(0, 90, 190),
        .green = QColor(25, 95, 42),
        .orange = QColor(122, 72, 0),
        .red = QColor(163, 9, 0),
        .blue = QColor(0, 79, 166),
        .window = QColor(236, 236, 236),
        .pane = QColor(229, 229, 230),
        .card = QColor(255, 255, 255),
        .bubble = QColor(255, 255, 255),
        .accentFill = QColor(0, 90, 190),
        .destructiveFill = QColor(190, 28, 20),
        .base = QColor(255, 255, 255),
        .button = QColor(250, 250, 250),
        .alternateBase = QColor(244, 245, 245),
        .toolTipBase = QColor(252, 252, 252),
    };
    static const Palette dark{
        .text = QColor(236, 236, 236),
        .accent = QColor(92, 173, 255),
        .green = QColor(73, 215, 109),
        .orange = QColor(255, 172, 43),
        .red = QColor(255, 168, 163),
        .blue = QColor(138, 196, 255),
        .window = QColor(40, 40, 42),
        .pane = QColor(46, 46, 48),
        .card = QColor(58, 58, 60),
        .bubble = QColor(52, 52, 55),
        .accentFill = QColor(0, 107, 214),
        .destructiveFill = QColor(196, 40, 32),
        .base = QColor(72, 72, 74),
        .button = QColor(62, 62, 64),
        .alternateBase = QColor(44, 44, 46),
        .toolTipBase = QColor(58, 58, 60),
    };
    // Any appearance other than dark gets the light palette.
    return a == Appearance::dark ? dark : light;
}

QColor withAlpha(QColor c, double opacity) {
    // Replaces the alpha rather than multiplying it, so any translucency the colour already had is
    // lost.
    c.setAlphaF(float(opacity));
    return c;
}

QPixmap renderSvg(const QString& path, const QColor& color, int sizePt, qreal dpr) {
    QSvgRenderer renderer(path);
    // A file that does not load or a non-positive size gives a null pixmap.
    if (!renderer.isValid() || sizePt <= 0)
        return {};
    // Example: 16 pt at ratio 2 renders a 32×32 image; setDevicePixelRatio makes it lay out as
    // 16×16.
    const int px = int(std::lround(sizePt * dpr));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, px, px));
        if (color.isValid()) {
            // SourceIn keeps the SVG's coverage and replaces its colours with one solid colour; an
            // invalid colour keeps the SVG's own colours, as appIcon passes.
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), color);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QString symbolPath(const QString& name) {
    return QStringLiteral(":/quorvel/symbols/") + name + QStringLiteral(".svg");
}

} // namespace

Look* Look::instance() {
    // Created on first use and never deleted; it sends appearanceChanged and parents the desktop
    // watcher.
    static Look* look = new Look;
    return look;
}

int Look::pixelSize(TextStyle style) {
    // At least 1 pixel, so a tiny body never yields a zero font size.
    return std::max(1, int(std::lround(bodyPixels() * referenceSize(style) / referenceBody)));
}

QFont Look::font(TextStyle style, QFont::Weight weight) {
    QFont f = qGuiApp ? QGuiApplication::font() : QFont();
    // With a fixed base the family is also set to DejaVu Sans, matching setFixedBase.
    if (state().fixedBase > 0)
        f.setFamilies({QStringLiteral("DejaVu Sans")});
    f.setPixelSize(pixelSize(style));
    // A headline is semibold unless the caller asks for more.
    if (style == TextStyle::headline && weight == QFont::Normal)
        weight = QFont::DemiBold;
    f.setWeight(weight);
    return f;
}

QFont Look::monospacedFont(TextStyle style) {
    QFont f = font(style);
    // Lists a generic monospace family after DejaVu Sans Mono, plus a style hint for font
    // matching.
    f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    return f;
}

void Look::setFixedBase(int bodyPixels) {
    // Negative values clamp to 0, which returns sizing to the application font; only a positive
    // value also rewrites the application's font.
    state().fixedBase = std::max(0, bodyPixels);
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        app && bodyPixels > 0) {
        QFont f = QApplication::font();
        f.setFamilies({QStringLiteral("DejaVu Sans")});
        f.setPixelSize(bodyPixels);
        QApplication::setFont(f);
    }
}

int Look::fixedBase() {
    return state().fixedBase;
}

QColor Look::color(Tint tint) {
    return color(tint, state().appearance);
}

QColor Look::color(Tint tint, Appearance a) {
    const Palette& p = colors(a);
    switch (tint) {
    case Tint::primary:
        return p.text;
    case Tint::secondary:
        // Secondary and tertiary are the text colour at reduced opacity, so they follow the
        // appearance.
        return withAlpha(p.text, secondaryOpacity);
    case Tint::tertiary:
        return withAlpha(p.text, tertiaryOpacity);
    case Tint::accent:
        return p.accent;
    case Tint::green:
        return p.green;
    case Tint::orange:
        return p.orange;
    case Tint::red:
        return p.red;
    case Tint::blue:
        return p.blue;
    }
    return p.text;
}

QColor Look::surface(Surface s) {
    return surface(s, state().appearance);
}

QColor Look::surface(Surface s, Appearance a) {
    const Palette& p = colors(a);
    switch (s) {
    case Surface::window:
        return p.window;
    case Surface::pane:
        return p.pane;
    case Surface::card:
        return p.card;
    case Surface::bubble:
        return p.bubble;
    }
    return QColor();
}

QColor Look::accentFill(Appearance a) {
    return colors(a).accentFill;
}

QColor Look::destructiveFill(Appearance a) {
    return colors(a).destructiveFill;
}

QColor Look::blend(const QColor& tint, double opacity, const QColor& background) {
    // Composites tint over background with an effective alpha of the tint's own alpha times
    // opacity. Example: an opaque tint at opacity 0.2 gives 20% tint and 80% background per
    // channel. The result is opaque.
    const double a = tint.alphaF() * opacity;
    return QColor::fromRgbF(float(tint.redF() * a + background.redF() * (1 - a)),
                            float(tint.greenF() * a + background.greenF() * (1 - a)),
                            float(tint.blueF() * a + background.blueF() * (1 - a)));
}

double Look::contrast(const QColor& text, const QColor& background) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            // Each channel is linearised, then weighted into a relative luminance. The ratio is
            // (lighter + 0.05) / (darker + 0.05), from 1 for equal colours up to 21 for black on
            // white.
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    // The text is composited over the background first, so a translucent ink is judged by what
    // actually shows.
    const double fg = luminance(blend(text, 1.0, background));
    const double bg = luminance(background);
    return (std::max(fg, bg) + 0.05) / (std::min(fg, bg) + 0.05);
}

QColor Look::reaching(const QColor& ink, const QColor& background, double ratio) {
    QColor c = blend(ink, 1.0, background);
    // The background picks the direction: if black contrasts at least as much as white, the ink is
    // darkened, otherwise lightened.
    const bool darken =
        contrast(QColor(Qt::black), background) >= contrast(QColor(Qt::white), background);
    float h = 0, s = 0, l = 0, a = 0;
    c.getHslF(&h, &s, &l, &a);
    // Lightness moves in steps of 0.01 for at most 100 steps, stopping once the ratio is met. If
    // lightness clamps at 0 or 1 first, the last colour is returned even below the ratio. The
    // result is opaque.
    for (int step = 0; step < 100 && contrast(c, background) < ratio; ++step) {
        l = std::clamp(l + (darken ? -0.01f : 0.01f), 0.0f, 1.0f);
        c = QColor::fromHslF(h, s, l);
    }
    return c;
}

QColor Look::badgeFill(Tint tint, const QColor& behind) {
    // The fill is the tint composited at badgeFillOpacity over whatever is behind the badge.
    return blend(color(tint), badgeFillOpacity, behind);
}

QColor Look::badgeText(Tint tint, const QColor& behind) {
    // The text is pushed to badgeTextRatio against the badge's own fill, not against the surface
    // behind it.
    return reaching(color(tint), badgeFill(tint, behind), badgeTextRatio);
}

void Look::fillRow(QPainter& painter, const QRectF& rect, double opacity, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(color(Tint::primary), opacity));
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

void Look::drawFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(Tint::accent), 2));
    painter.setBrush(Qt::NoBrush);
    // Inset by 1 so the 2-pixel pen stays within rect.
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

bool Look::showsFocus(const QWidget* widget) {
    // True only when focus came by keyboard, as WA_KeyboardFocusChange on the window records, so a
    // mouse click draws no ring.
    return widget && widget->hasFocus() && widget->window() &&
           widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QPalette Look::palette(Appearance a) {
    const Palette& c = colors(a);
    // Starts from the button and window colours, then overrides the roles below for active and
    // inactive groups.
    QPalette p(c.button, c.window);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, c.text);
        p.setColor(group, QPalette::Text, c.text);
        p.setColor(group, QPalette::ButtonText, c.text);
        p.setColor(group, QPalette::Base, c.base);
        p.setColor(group, QPalette::AlternateBase, c.alternateBase);
        p.setColor(group, QPalette::Highlight, c.accentFill);
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, c.accent);
        p.setColor(group, QPalette::PlaceholderText, withAlpha(c.text, secondaryOpacity));
        p.setColor(group, QPalette::ToolTipBase, c.toolTipBase);
        p.setColor(group, QPalette::ToolTipText, c.text);
        p.setColor(group, QPalette::BrightText, Qt::white);
    }
    // Disabled text is the text colour at 30% alpha; the disabled base stays at the normal base
    // colour.
    const QColor disabled = withAlpha(c.text, 0.3);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Base, c.base);
    p.setColor(QPalette::Disabled, QPalette::Highlight, withAlpha(c.accentFill, 0.5));
    return p;
}

void Look::setAppearance(Appearance a) {
    const bool changed = state().appearance != a;
    state().appearance = a;
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        // LookStyle is installed once; later calls keep the existing instance.
        if (!qobject_cast<LookStyle*>(QApplication::style()))
            QApplication::setStyle(new LookStyle);
        QApplication::setPalette(palette(a));
        // Widgets hear of the new palette through posted events; deliver them now so that
        // everything drawn after this call, including renders, uses it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::PaletteChange);
        Q_UNUSED(app);
    }
    // The palette is reapplied on every call, but the signal is sent only on a real change.
    if (changed)
        emit instance()->appearanceChanged(a);
}

Appearance Look::appearance() {
    return state().appearance;
}

QString Look::shownName(const std::string& name) {
    return sentences::shownName(QString::fromStdString(name));
}

QString Look::shownName(const QString& name) {
    return sentences::shownName(name);
}

bool Look::hasSymbol(const QString& name) {
    ensureResources();
    // Names are dotted words; anything else could reach other resources.
    static const QRegularExpression valid(QStringLiteral("^[a-z0-9]+(\\.[a-z0-9]+)*$"));
    return valid.match(name).hasMatch() && QFile::exists(symbolPath(name));
}

QPixmap Look::symbolPixmap(const QString& name, const QColor& color, int sizePt,
                           qreal devicePixelRatio) {
    if (!hasSymbol(name))
        return {};
    // Every parameter that changes the render is in the key, so the same symbol at ratios 1 and 2
    // makes two entries; a null render is cached as well.
    const QString key = QStringLiteral("%1|%2|%3|%4")
                            .arg(name, color.name(QColor::HexArgb))
                            .arg(sizePt)
                            .arg(devicePixelRatio);
    auto found = state().pixmaps.constFind(key);
    if (found != state().pixmaps.constEnd())
        return *found;
    QPixmap pixmap = renderSvg(symbolPath(name), color, sizePt, devicePixelRatio);
    state().pixmaps.insert(key, pixmap);
    return pixmap;
}

QPixmap Look::symbolPixmap(const QString& name, Tint tint, int sizePt, qreal devicePixelRatio) {
    return symbolPixmap(name, color(tint), sizePt, devicePixelRatio);
}

QIcon Look::symbol(const QString& name, Tint tint, int sizePt) {
    return symbol(name, color(tint), sizePt);
}

QIcon Look::symbol(const QString& name, const QColor& color, int sizePt) {
    if (!hasSymbol(name))
        return {};
    QIcon icon;
    // Each icon carries renders at ratios 1 and 2, with the disabled state at 40% of the colour's
    // alpha.
    for (qreal dpr : {1.0, 2.0}) {
        icon.addPixmap(symbolPixmap(name, color, sizePt, dpr), QIcon::Normal);
        icon.addPixmap(symbolPixmap(name, withAlpha(color, color.alphaF() * 0.4), sizePt, dpr),
                       QIcon::Disabled);
    }
    return icon;
}

QIcon Look::trayGlyph(const QColor& color, int sizePt) {
    ensureResources();
    QIcon icon;
    // Renders at 16, the requested size, 32 and 48; a requested size equal to one of these adds a
    // second render of that size.
    for (int size : {16, sizePt, 32, 48})
        icon.addPixmap(renderSvg(QStringLiteral(":/quorvel/TrayGlyph.svg"), color, size, 1.0));
    return icon;
}

QIcon Look::trayIcon() {
    ensureResources();
    const QString path = QStringLiteral(":/quorvel/TrayGlyph.svg");
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        // Example: size 22 gives inset 2 and an 18-pixel glyph; size 16 gives inset 1 and a
        // 14-pixel glyph.
        const int inset = std::max(1, size / 11); // room for the rim inside the square
        const int glyph = size - 2 * inset;
        const QPixmap dark = renderSvg(path, QColor(29, 29, 31), glyph, 1.0);
        const QPixmap light = renderSvg(path, QColor(250, 250, 250), glyph, 1.0);
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The light glyph stamped around the dark one makes the rim.
        for (int dx = -inset; dx <= inset; ++dx)
            for (int dy = -inset; dy <= inset; ++dy)
                if (dx || dy)
                    painter.drawPixmap(inset + dx, inset + dy, light);
        painter.drawPixmap(inset, inset, dark);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

QIcon Look::appIcon() {
    ensureResources();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(renderSvg(QStringLiteral(":/quorvel/quorvel.svg"), QColor(), size, 1.0));
    return icon;
}

QString Look::plainToolTip(const QString& text) {
    if (text.isEmpty())
        return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString Look::term(PlatformTerm term) {
    // Converts with an explicit length, so the term's characters need not end in a null.
    return QString::fromUtf8(term.data(), qsizetype(term.size()));
}

void Look::followDesktop() {
    static DesktopAppearance* desktop = nullptr;
    // The watcher is created once; later calls return at once. It is parented to the Look instance
    // and passes every desktop change to setAppearance.
    if (desktop)
        return;
    desktop = new DesktopAppearance(QDBusConnection::sessionBus(), instance());
    QObject::connect(desktop, &DesktopAppearance::changed, instance(),
                     [](Appearance a) { setAppearance(a); });
    desktop->start();
}

} // namespace quorvel::ui
