#pragma once

#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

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
    // is over an icon at the bottom of the screen), or nowhere (the bubble is centred).
    enum class ArrowSide { none, above, below };

    static constexpr int columnWidth = 340;
    static constexpr int sidePadding = 10;
    static constexpr int bottomPadding = 14;
    static constexpr double defaultArrowX = 170;

    // `pointing`: the icon is showing, so the texts for a visible icon; the arrow is drawn above
    // the card unless `side` says otherwise (never when not pointing).
    WelcomeView(bool pointing, std::optional<double> arrowX, Actions actions,
                std::optional<ArrowSide> side = std::nullopt, QWidget* parent = nullptr);

    bool pointing() const { return pointing_; }
    ArrowSide arrowSide() const { return side_; }
    std::optional<double> arrowX() const { return arrowX_; }
    void setArrowX(std::optional<double> x);
    bool hintsOpen() const { return hintsOpen_; }
    // Expands the three hints (the link under the text does this).
    void openHints();

    // The size the content needs at its fixed width.
    QSize fittingSize() const;
    QSize sizeHint() const override { return fittingSize(); }
    // The card and its arrow, without the shadow around them: the bubble's outline for a
    // window shape where the screen cannot show transparency.
    QRegion shape() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void build();
    void refresh();
    void placeArrow();
    QColor cardFill() const;
    static QColor cardOutline();

    bool pointing_;
    std::optional<double> arrowX_;
    Actions actions_;
    ArrowSide side_;
    bool hintsOpen_ = false;

    QWidget* card_ = nullptr;
    QWidget* arrowRow_ = nullptr;
    Arrow* arrow_ = nullptr;
    QLabel* hintsLink_ = nullptr;
    QWidget* hints_ = nullptr;
    QPushButton* showMe_ = nullptr;
    QPushButton* openSettings_ = nullptr;
    QPushButton* gotIt_ = nullptr;
};

} // namespace quorvel::ui
