#pragma once

#include <QPolygonF>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quorvel::ui {

class Arrow;

// The welcome bubble's content: an arrow towards the tray icon over a card that says where the
// app lives and offers to open its drive list.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> showMe;       // "Show Me"
        std::function<void()> openSettings; // "Open … Settings"; empty: no such button
        std::function<void()> resized;      // the hints opened; the owner refits its panel
        std::function<void()> done;         // "Got It"
    };
    // Where the arrow sits: over the card (the bubble is under the icon), under it (the bubble
    // is over an icon at the bottom of the screen), left or right of it (the bubble stands
    // beside an icon in a panel at that side of the screen), or nowhere (the bubble is centred).
    enum class ArrowSide { none, above, below, left, right };

    static constexpr int columnWidth = 340;
    static constexpr int sidePadding = 10;
    static constexpr int bottomPadding = 14;
    static constexpr double defaultArrowX = 170;
    // An arrow at the side points from the middle of the title row.
    static constexpr double defaultArrowY = 32;
    // The middle of the arrow's base keeps this far from the card's corners, clear of their
    // rounding; a tip beyond leans towards it.
    static constexpr double arrowInset = 24;

    // `pointing`: the icon is showing, so the texts for a visible icon; the arrow is drawn above
    // the card unless `side` says otherwise (never when not pointing).
    WelcomeView(bool pointing, std::optional<double> arrowX, Actions actions,
                std::optional<ArrowSide> side = std::nullopt, QWidget* parent = nullptr);

    bool pointing() const { return pointing_; }
    ArrowSide arrowSide() const { return side_; }
    // The arrow's tip from the card's leading edge (above or below it), or from the card's top
    // edge (at its side); empty: the middle of the card, or the title row. It may lie beyond the
    // card's ends, as far as the view's.
    std::optional<double> arrowX() const { return arrowX_; }
    void setArrowX(std::optional<double> x);
    std::optional<double> arrowY() const { return arrowY_; }
    void setArrowY(std::optional<double> y);
    bool hintsOpen() const { return hintsOpen_; }
    // Expands the three hints (the link under the text does this).
    void openHints();
    // The button that runs `showMe`: "Show Me", also where the desktop has no panel settings
    // to open, in place of the button that would open them.
    QPushButton* showMeButton() const { return showMe_; }
    QPushButton* openSettingsButton() const { return openSettings_; }
    QPushButton* gotItButton() const { return gotIt_; }

    // The size the content needs at its fixed width.
    QSize fittingSize() const;
    QSize sizeHint() const override { return fittingSize(); }
    // The card, and the strip along its edge that holds the arrow, for the view's present size
    // (whether or not the children were laid out yet).
    QRect cardRect() const;
    QRect arrowRect() const;
    // The arrow's triangle in the view's coordinates; empty without an arrow.
    QPolygonF arrowTriangle() const;
    // The card and its arrow, without the shadow around them: the bubble's outline for a
    // window shape where the screen cannot show transparency.
    QRegion shape() const;
    // The window is cut to shape(): fill it to its edge and leave the shadow out.
    void setShaped(bool shaped);

signals:
    // The outline changed: the view was resized or the arrow moved.
    void shapeChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The bubble's parts, top to bottom, in the order that gives the tab order.
    void build();
    QVBoxLayout* addCard();
    void addTitleRow(QVBoxLayout* content);
    void addText(QVBoxLayout* content, const QString& image);
    void addHints(QVBoxLayout* content, const QFont& callout);
    void addButtons(QVBoxLayout* content);
    void refresh();
    void placeArrow();
    void turnToIt();
    QColor cardFill() const;
    static QColor cardOutline();

    bool pointing_;
    std::optional<double> arrowX_;
    std::optional<double> arrowY_;
    Actions actions_;
    ArrowSide side_;
    bool hintsOpen_ = false;
    bool shaped_ = false;

    QWidget* card_ = nullptr;
    Arrow* arrow_ = nullptr;
    QLabel* hintsLink_ = nullptr;
    QWidget* hints_ = nullptr;
    QPushButton* showMe_ = nullptr;
    QPushButton* openSettings_ = nullptr;
    QPushButton* gotIt_ = nullptr;
};

} // namespace quorvel::ui
