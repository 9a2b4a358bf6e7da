#pragma once

#include "App/UI/PlatformTerms.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <string>
#include <vector>

class QPainter;
class QWidget;

namespace quorvel::ui {

// The platform's named text styles; sizes follow the application font by fixed ratios.
enum class TextStyle { body, callout, caption, subheadline, headline, title2, title3 };

// Semantic colours of the current appearance.
enum class Tint { primary, secondary, tertiary, accent, green, orange, red, blue };

enum class Appearance { light, dark };

// What text and controls are drawn on: the window, a settings card, the tab pane that holds the
// cards, and the raised card of the welcome bubble.
enum class Surface { window, card, pane, bubble };

// What every window shares: one meaning of text styles, colours, symbols and platform nouns.
// Points are device-independent pixels. Used on the GUI thread only.
class Look : public QObject {
    Q_OBJECT
public:
    // The one instance, for the change signal.
    static Look* instance();

    // The text style's font, derived from the application font (or the fixed base).
    static QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
    // Pixel size of the style's font.
    static int pixelSize(TextStyle style);
    // The style's size in the monospaced family (process details, paths).
    static QFont monospacedFont(TextStyle style);
    // A fixed body size in pixels and DejaVu Sans, so renders do not change from machine to
    // machine; it also becomes the application font, for the controls the look does not style.
    // 0 derives the styles from the application font again.
    static void setFixedBase(int bodyPixels);
    static int fixedBase();

    // Text colours: each reaches 4.5:1 against every surface and badge fill it is drawn on.
    static QColor color(Tint tint);
    static QColor color(Tint tint, Appearance appearance);
    static QColor surface(Surface surface);
    static QColor surface(Surface surface, Appearance appearance);
    // Fills behind white text: the default button (and selections), a destructive button.
    static QColor accentFill(Appearance appearance);
    static QColor destructiveFill(Appearance appearance);
    // The opacity of secondary text over the primary text colour: high enough that small
    // antialiased captions still reach 4.5:1 as drawn, not only in the palette.
    static constexpr double secondaryOpacity = 0.84;
    // Tertiary text (a value not known yet): a step below secondary, but still reaching 4.5:1 as
    // drawn on every surface.
    static constexpr double tertiaryOpacity = 0.82;
    // Rows stand off the window in the primary colour at these opacities (the contrast check
    // counts them as surfaces text is drawn on): a holder row, a drive row under the pointer.
    static constexpr double holderRowFill = 0.045;
    static constexpr double hoveredRowFill = 0.07;
    // Fills `rect`, corners rounded by `radius`, with the primary colour at `opacity`.
    static void fillRow(QPainter& painter, const QRectF& rect, double opacity, qreal radius);
    // The fill of a badge or a row: `tint` at `opacity` over `background`.
    static QColor blend(const QColor& tint, double opacity, const QColor& background);
    // WCAG contrast ratio of `text` (its alpha laid over `background`) against `background`.
    static double contrast(const QColor& text, const QColor& background);
    // `ink` with its lightness moved (hue kept) until it reaches `ratio` against `background`.
    static QColor reaching(const QColor& ink, const QColor& background, double ratio);
    // A badge's fill and its text: `tint` pale behind, and a text that still reads at 4.5:1
    // once small antialiased glyphs are drawn (the palette's figure with room to spare).
    static QColor badgeFill(Tint tint, const QColor& behind);
    static QColor badgeText(Tint tint, const QColor& behind);
    static constexpr double badgeFillOpacity = 0.14;
    static constexpr double badgeTextRatio = 7.5;

    // The keyboard focus ring in the accent colour, around `rect`.
    static void drawFocusRing(QPainter& painter, const QRectF& rect, qreal radius = 4);
    // Whether `widget` has the focus and got it from the keyboard (Tab), so it shows a ring.
    static bool showsFocus(const QWidget* widget);

    // Switches the appearance and gives the application the matching Fusion palette.
    static void setAppearance(Appearance appearance);
    static Appearance appearance();
    static QPalette palette(Appearance appearance);

    // The named system symbol drawn in `tint`, `sizePt` points square; a null icon or pixmap for
    // a name that is not shipped.
    static QIcon symbol(const QString& name, Tint tint, int sizePt);
    static QIcon symbol(const QString& name, const QColor& color, int sizePt);
    static QPixmap symbolPixmap(const QString& name, const QColor& color, int sizePt,
                                qreal devicePixelRatio = 1.0);
    static QPixmap symbolPixmap(const QString& name, Tint tint, int sizePt,
                                qreal devicePixelRatio = 1.0);
    static bool hasSymbol(const QString& name);

    // The program's own icons: the tray icon's glyph in one colour, the tray icon, and the
    // full-colour application icon.
    static QIcon trayGlyph(const QColor& color, int sizePt = 22);
    // The tray's picture: the dark glyph inside a light rim, so it reads on a light panel and on
    // a dark one alike, whatever the app's own appearance.
    static QIcon trayIcon();
    static QIcon appIcon();

    // A tool tip that shows `text` as it stands: names from outside (drive labels, program
    // names) may look like markup, which a tool tip would otherwise interpret.
    static QString plainToolTip(const QString& text);

    // A name from outside (label, program or file name) as a window shows it: control characters
    // drawn as visible signs, bidi controls as U+FFFD, and a name with right-to-left letters
    // isolated (U+2068 … U+2069) so it can never turn the text around it.
    static QString shownName(const QString& name);
    static QString shownName(const std::string& name);

    // A word for part of the desktop, as every window says it.
    static QString term(PlatformTerm term);

    // Follows the desktop's light/dark preference from now on; stays light until it answers.
    static void followDesktop();

signals:
    void appearanceChanged(quorvel::ui::Appearance appearance);

private:
    Look() = default;
};

} // namespace quorvel::ui
