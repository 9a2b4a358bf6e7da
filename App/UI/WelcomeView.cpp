#include "App/UI/WelcomeView.h"

#include "App/UI/Arrow.h"
#include "App/UI/Look.h"
#include "App/UI/PlatformTerms.h"

#include <QBuffer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

namespace quorvel::ui {

namespace {

namespace Terms = PlatformTerms;

constexpr int cardRadius = 12;
constexpr int cardPadding = 16;

QString esc(const QString& text) {
    return text.toHtmlEscaped();
}

QString term(const PlatformTerm& t) {
    return esc(Look::term(t));
}

// The tray icon's picture, inline in a line of text at the height of its letters.
QString inlineIcon(const QFont& font) {
    const int size = QFontMetrics(font).height();
    const QPixmap pixmap = Look::trayGlyph(Look::color(Tint::primary), size).pixmap(size * 2);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "PNG");
    return QStringLiteral("<img style=\"vertical-align: middle\" src=\"data:image/png;base64,%1\" "
                          "width=\"%2\" height=\"%2\">")
        .arg(QString::fromLatin1(png.toBase64()))
        .arg(size);
}

QLabel* textLabel(const QString& html, QWidget* parent) {
    auto* label = new QLabel(html, parent);
    label->setTextFormat(Qt::RichText);
    label->setFont(Look::font(TextStyle::callout));
    label->setWordWrap(true); // also makes its height follow its width
    return label;
}

Arrow::Direction directionOf(WelcomeView::ArrowSide side) {
    switch (side) {
    case WelcomeView::ArrowSide::below:
        return Arrow::Direction::down;
    case WelcomeView::ArrowSide::left:
        return Arrow::Direction::left;
    case WelcomeView::ArrowSide::right:
        return Arrow::Direction::right;
    default:
        return Arrow::Direction::up;
    }
}

} // namespace

WelcomeView::WelcomeView(bool pointing, std::optional<double> arrowX, Actions actions,
                         std::optional<ArrowSide> side, QWidget* parent)
    : QWidget(parent), pointing_(pointing), arrowX_(arrowX), actions_(std::move(actions)),
      side_(pointing ? side.value_or(ArrowSide::above) : ArrowSide::none) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(columnWidth + 2 * sidePadding);
    build();
    refresh();
}

void WelcomeView::build() {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    // The card keeps the side padding on top and at the sides (room for its shadow and edge, or
    // for an arrow), and more below for the shadow cast downward, or the arrow's depth there.
    static_assert(Arrow::depth == sidePadding, "an arrow fits the padding beside the card");
    column->setContentsMargins(sidePadding, sidePadding, sidePadding,
                               side_ == ArrowSide::below ? Arrow::depth : bottomPadding);

    if (side_ != ArrowSide::none)
        arrow_ = new Arrow(directionOf(side_), this);

    QVBoxLayout* content = addCard();
    addTitleRow(content);
    const QFont callout = Look::font(TextStyle::callout);
    const QString image = inlineIcon(callout);
    addText(content, image);
    addHints(content, callout);
    addButtons(content);

    column->addWidget(card_);
    // A press anywhere on the bubble turns the user to it, on a label as on the card.
    for (QWidget* part : findChildren<QWidget*>())
        part->installEventFilter(this);
    placeArrow();
}

QVBoxLayout* WelcomeView::addCard() {
    card_ = new QWidget(this);
    card_->setObjectName("welcomeCard");
    auto* content = new QVBoxLayout(card_);
    content->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    content->setSpacing(10);
    return content;
}

void WelcomeView::addTitleRow(QVBoxLayout* content) {
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* icon = new QLabel(card_);
    icon->setPixmap(Look::appIcon().pixmap(64, 64));
    icon->setFixedSize(32, 32);
    icon->setScaledContents(true);
    auto* title = new QLabel(pointing_ ? "Quorvel is in your " + Look::term(Terms::menuBar)
                                       : QStringLiteral("Quorvel is running"),
                             card_);
    title->setObjectName("welcomeTitle");
    title->setFont(Look::font(TextStyle::headline, QFont::DemiBold));
    titleRow->addWidget(icon, 0, Qt::AlignVCenter);
    titleRow->addWidget(title, 1, Qt::AlignVCenter);
    content->addLayout(titleRow);
}

// Where the icon is and, while it shows, the link that opens the hints; else what to do.
void WelcomeView::addText(QVBoxLayout* content, const QString& image) {
    if (pointing_) {
        content->addWidget(textLabel("Click " + image + " " + term(Terms::upHere) +
                                         " whenever you want to unplug a drive. Quorvel has no "
                                         "window or " +
                                         term(Terms::dock) + " icon; it waits quietly in the " +
                                         term(Terms::menuBar) + " until you need it.",
                                     card_));
        hintsLink_ = textLabel(QStringLiteral("<a href=\"#hints\">Don't see %1 %2?</a>")
                                   .arg(image, term(Terms::upThere)),
                               card_);
        hintsLink_->setObjectName("hintsLink");
        hintsLink_->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                            Qt::LinksAccessibleByKeyboard);
        connect(hintsLink_, &QLabel::linkActivated, this, [this] { openHints(); });
        content->addWidget(hintsLink_);
    } else {
        content->addWidget(textLabel("It lives in the " + term(Terms::menuBar) + " as " + image +
                                         ", but that icon isn't showing right now. To bring it "
                                         "back:",
                                     card_));
    }
}

// The three hints for bringing the icon back, as a bulleted list.
void WelcomeView::addHints(QVBoxLayout* content, const QFont& callout) {
    hints_ = new QWidget(card_);
    hints_->setObjectName("hints");
    auto* hintList = new QVBoxLayout(hints_);
    hintList->setContentsMargins(0, 0, 0, 0);
    hintList->setSpacing(6);
    const QString hintTexts[] = {
        "Open " + term(Terms::menuBarSettings) + " and make sure Quorvel is allowed in the " +
            term(Terms::menuBar) + ".",
        term(Terms::hiddenIconHint),
        term(Terms::autoHideHint),
    };
    for (const QString& text : hintTexts) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        auto* bullet = new QLabel(QStringLiteral("•"), hints_);
        bullet->setFont(callout);
        QPalette dim = bullet->palette();
        dim.setColor(QPalette::WindowText, Look::color(Tint::secondary));
        bullet->setPalette(dim);
        row->addWidget(bullet, 0, Qt::AlignTop);
        row->addWidget(textLabel(text, hints_), 1);
        hintList->addLayout(row);
    }
    content->addWidget(hints_);
}

// "Show Me", "Open … Settings" and the default "Got It", which Return presses too.
void WelcomeView::addButtons(QVBoxLayout* content) {
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 2, 0, 0);
    buttons->addStretch(1);
    showMe_ = new QPushButton(QStringLiteral("Show Me"), card_);
    openSettings_ = new QPushButton("Open " + Look::term(Terms::menuBarTitle) + " Settings", card_);
    gotIt_ = new QPushButton(QStringLiteral("Got It"), card_);
    gotIt_->setDefault(true);
    for (QPushButton* button : {showMe_, openSettings_, gotIt_}) {
        // The style leaves long titles almost touching the frame; keep clear room on each side.
        const int room = button->fontMetrics().horizontalAdvance(button->text()) + 2 * 12;
        button->setMinimumWidth(std::max(button->sizeHint().width(), room));
        buttons->addWidget(button, 0, Qt::AlignVCenter);
    }
    content->addLayout(buttons);
    connect(showMe_, &QPushButton::clicked, this, [this] {
        if (actions_.showMe)
            actions_.showMe();
    });
    connect(openSettings_, &QPushButton::clicked, this, [this] {
        if (actions_.openSettings)
            actions_.openSettings();
    });
    connect(gotIt_, &QPushButton::clicked, this, [this] {
        if (actions_.done)
            actions_.done();
    });
    for (QKeySequence key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)})
        connect(new QShortcut(key, this), &QShortcut::activated, gotIt_, &QPushButton::click);
}

void WelcomeView::refresh() {
    const bool showingHints = !pointing_ || hintsOpen_;
    if (hintsLink_)
        hintsLink_->setVisible(pointing_ && !hintsOpen_);
    hints_->setVisible(showingHints);
    // Once the hints show, the way forward is the desktop's panel settings; where there are none
    // to open, "Show Me" stays and opens the drive list, so every item of it can still be had.
    const bool settings = showingHints && bool(actions_.openSettings);
    openSettings_->setVisible(settings);
    showMe_->setVisible(!settings);
    if (layout())
        layout()->activate();
    QWidget::update();
}

void WelcomeView::openHints() {
    if (hintsOpen_)
        return;
    hintsOpen_ = true;
    refresh();
    if (actions_.resized)
        actions_.resized();
}

void WelcomeView::setArrowX(std::optional<double> x) {
    arrowX_ = x;
    placeArrow();
}

void WelcomeView::setShaped(bool shaped) {
    if (shaped == shaped_)
        return;
    shaped_ = shaped;
    update();
}

void WelcomeView::setArrowY(std::optional<double> y) {
    arrowY_ = y;
    placeArrow();
}

QRect WelcomeView::cardRect() const {
    return rect().marginsRemoved(layout()->contentsMargins());
}

QRect WelcomeView::arrowRect() const {
    const QRect card = cardRect();
    switch (side_) {
    case ArrowSide::above:
        return {0, card.top() - Arrow::depth, width(), Arrow::depth};
    case ArrowSide::below:
        return {0, card.bottom() + 1, width(), Arrow::depth};
    case ArrowSide::left:
        return {card.left() - Arrow::depth, 0, Arrow::depth, height()};
    case ArrowSide::right:
        return {card.right() + 1, 0, Arrow::depth, height()};
    case ArrowSide::none:
        break;
    }
    return {};
}

QPolygonF WelcomeView::arrowTriangle() const {
    return arrow_ ? arrow_->triangle().translated(arrowRect().topLeft()) : QPolygonF();
}

void WelcomeView::placeArrow() {
    if (!arrow_)
        return;
    const QRect card = cardRect();
    const bool across = side_ == ArrowSide::above || side_ == ArrowSide::below;
    // Along the strip, which starts at the view's edge: the tip where it was asked for, within
    // the view; the base under it, kept off the card's corners.
    const double start = across ? card.left() : card.top();
    const double span = across ? card.width() : card.height();
    const double at = across ? arrowX_.value_or(defaultArrowX) : arrowY_.value_or(defaultArrowY);
    const double tip = std::clamp(start + at, 0.0, double(across ? width() : height()));
    const double base = start + std::clamp(at, arrowInset, std::max(arrowInset, span - arrowInset));
    arrow_->setGeometry(arrowRect());
    arrow_->setPlace(base, tip);
    update();
    emit shapeChanged();
}

void WelcomeView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeArrow();
}

QSize WelcomeView::fittingSize() const {
    const int width = columnWidth + 2 * sidePadding;
    const int height = layout()->totalHeightForWidth(width);
    return {width, height > 0 ? height : layout()->totalSizeHint().height()};
}

QColor WelcomeView::cardFill() const {
    // Raised over the window colour, so that the card reads as a card on any background.
    return Look::surface(Surface::bubble);
}

QColor WelcomeView::cardOutline() {
    QColor stroke = Look::color(Tint::primary);
    stroke.setAlphaF(Look::appearance() == Appearance::dark ? 0.28f : 0.2f);
    return stroke;
}

void WelcomeView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange && arrow_)
        arrow_->setColors(cardFill(), cardOutline());
    QWidget::changeEvent(event);
}

void WelcomeView::turnToIt() {
    // A click into the bubble is the user turning to it: the keys work there from then on
    // (Tab, Return for "Got It", Escape), also where the window manager gave it no focus.
    if (QWidget* w = window(); w && w != this)
        w->activateWindow();
}

void WelcomeView::mousePressEvent(QMouseEvent* event) {
    turnToIt();
    QWidget::mousePressEvent(event);
}

bool WelcomeView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress)
        turnToIt();
    return QWidget::eventFilter(watched, event);
}

QRegion WelcomeView::shape() const {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(cardRect()), cardRadius, cardRadius);
    if (arrow_) {
        QPainterPath tip;
        tip.addPolygon(arrowTriangle());
        tip.closeSubpath();
        outline = outline.united(tip);
    }
    return QRegion(outline.toFillPolygon().toPolygon());
}

void WelcomeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(cardRect());
    auto rounded = [](const QRectF& rect, double radius) {
        QPainterPath path;
        path.addRoundedRect(rect, radius, radius);
        return path;
    };
    const QColor fill = cardFill();
    if (shaped_) {
        // The window is cut to the outline and shows no transparency: what the outline holds is
        // the card's colour to its last pixel, so antialiased edges blend with the card rather
        // than with black; there is no room for the shadow.
        for (const QRect& r : shape())
            painter.fillRect(r, fill);
    }
    // A soft shadow, 3 pt down: rings of falling opacity stand in for a blur of radius 8.
    constexpr int rings = 8;
    for (int i = shaped_ ? 0 : rings; i >= 1; --i) {
        const double spread = i;
        const double fade = 1.0 - double(i) / (rings + 1);
        QColor shadow(0, 0, 0);
        shadow.setAlphaF(0.22 * fade * fade / 3.0);
        painter.fillPath(rounded(card.translated(0, 3).adjusted(-spread, -spread, spread, spread),
                                 cardRadius + spread),
                         shadow);
    }
    painter.fillPath(rounded(card, cardRadius), fill);
    painter.setPen(QPen(cardOutline(), 1));
    painter.drawPath(rounded(card.adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5));
    if (arrow_) {
        // The arrow and the card share one outline: open the card's edge under the arrow's base.
        const double from = arrow_->base() - Arrow::length / 2.0 + 1.0;
        const double along = Arrow::length - 2.0;
        QRectF edge;
        switch (side_) {
        case ArrowSide::above:
            edge = QRectF(from, card.top(), along, 1.5);
            break;
        case ArrowSide::below:
            edge = QRectF(from, card.bottom() - 1.5, along, 1.5);
            break;
        case ArrowSide::left:
            edge = QRectF(card.left(), from, 1.5, along);
            break;
        case ArrowSide::right:
            edge = QRectF(card.right() - 1.5, from, 1.5, along);
            break;
        case ArrowSide::none:
            break;
        }
        painter.fillRect(edge, fill);
        arrow_->setColors(fill, cardOutline());
    }
}

} // namespace quorvel::ui
