#include "App/UI/Look.h"

#include "App/UI/DesktopAppearance.h"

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
#include <cmath>

// Resources of a static library are registered by hand; outside any namespace, as the macro needs.
static void registerLookResources() {
    Q_INIT_RESOURCE(Look);
}

namespace quorvel::ui {

namespace {

struct State {
    Appearance appearance = Appearance::light;
    int fixedBase = 0;
    QHash<QString, QPixmap> pixmaps;
    bool resources = false;
};

State& state() {
    static State s;
    return s;
}

void ensureResources() {
    if (!state().resources) {
        registerLookResources();
        state().resources = true;
    }
}

// Reference sizes at a 13-pixel body, the platform the windows were designed on.
constexpr double referenceBody = 13.0;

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

QColor textColor(Appearance a) {
    return a == Appearance::dark ? QColor(236, 236, 236) : QColor(29, 29, 31);
}

QColor withAlpha(QColor c, double opacity) {
    c.setAlphaF(float(opacity));
    return c;
}

QPixmap renderSvg(const QString& path, const QColor& color, int sizePt, qreal dpr) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || sizePt <= 0)
        return {};
    const int px = int(std::lround(sizePt * dpr));
    QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, px, px));
        if (color.isValid()) {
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
    static Look* look = new Look;
    return look;
}

int Look::pixelSize(TextStyle style) {
    return std::max(1, int(std::lround(bodyPixels() * referenceSize(style) / referenceBody)));
}

QFont Look::font(TextStyle style, QFont::Weight weight) {
    QFont f = qGuiApp ? QGuiApplication::font() : QFont();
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
    f.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    return f;
}

void Look::setFixedBase(int bodyPixels) {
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
    const bool dark = a == Appearance::dark;
    switch (tint) {
    case Tint::primary:
        return textColor(a);
    case Tint::secondary:
        return withAlpha(textColor(a), 0.55);
    case Tint::accent:
        return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case Tint::green:
        return dark ? QColor(48, 209, 88) : QColor(52, 199, 89);
    case Tint::orange:
        return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case Tint::red:
        return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
    case Tint::blue:
        return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    }
    return textColor(a);
}

QPalette Look::palette(Appearance a) {
    const bool dark = a == Appearance::dark;
    const QColor window = dark ? QColor(40, 40, 42) : QColor(236, 236, 236);
    // Fusion draws check box and radio indicators filled with Base inside a rim taken from
    // Window, darkened: in dark, Base must stand well above Window or the box disappears.
    const QColor base = dark ? QColor(72, 72, 74) : QColor(255, 255, 255);
    const QColor button = dark ? QColor(62, 62, 64) : QColor(250, 250, 250);
    const QColor text = textColor(a);
    const QColor accent = color(Tint::accent, a);

    QPalette p(button, window);
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase,
                   dark ? QColor(44, 44, 46) : QColor(244, 245, 245));
        p.setColor(group, QPalette::Highlight, accent);
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, accent);
        p.setColor(group, QPalette::PlaceholderText, withAlpha(text, 0.55));
        p.setColor(group, QPalette::ToolTipBase, dark ? QColor(58, 58, 60) : QColor(252, 252, 252));
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::BrightText, Qt::white);
    }
    const QColor disabled = withAlpha(text, 0.3);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Highlight, withAlpha(accent, 0.5));
    return p;
}

void Look::setAppearance(Appearance a) {
    const bool changed = state().appearance != a;
    state().appearance = a;
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive))
            QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setPalette(palette(a));
        // Widgets hear of the new palette through posted events; deliver them now so that
        // everything drawn after this call, including renders, uses it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::PaletteChange);
        Q_UNUSED(app);
    }
    if (changed)
        emit instance()->appearanceChanged(a);
}

Appearance Look::appearance() {
    return state().appearance;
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
    for (qreal dpr : {1.0, 2.0}) {
        icon.addPixmap(symbolPixmap(name, color, sizePt, dpr), QIcon::Normal);
        icon.addPixmap(symbolPixmap(name, withAlpha(color, color.alphaF() * 0.4), sizePt, dpr),
                       QIcon::Disabled);
    }
    return icon;
}

QIcon Look::menuBarIcon(const QColor& color, int sizePt) {
    ensureResources();
    QIcon icon;
    for (int size : {16, sizePt, 32, 48})
        icon.addPixmap(renderSvg(QStringLiteral(":/quorvel/MenuBarIcon.svg"), color, size, 1.0));
    return icon;
}

QIcon Look::appIcon() {
    ensureResources();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(renderSvg(QStringLiteral(":/quorvel/quorvel.svg"), QColor(), size, 1.0));
    return icon;
}

QString Look::term(PlatformTerm term) {
    return QString::fromUtf8(term.data(), qsizetype(term.size()));
}

void Look::followDesktop() {
    static DesktopAppearance* desktop = nullptr;
    if (desktop)
        return;
    desktop = new DesktopAppearance(QDBusConnection::sessionBus(), instance());
    QObject::connect(desktop, &DesktopAppearance::changed, instance(),
                     [](Appearance a) { setAppearance(a); });
    desktop->start();
}

} // namespace quorvel::ui
