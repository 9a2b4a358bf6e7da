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
    // Without an arrow row above, the card keeps the side padding on top too: room for its
    // shadow and edge, which would otherwise touch the top of the panel.
    column->setContentsMargins(sidePadding, side_ == ArrowSide::above ? 0 : sidePadding,
                               sidePadding, side_ == ArrowSide::below ? 0 : bottomPadding);

    if (side_ != ArrowSide::none) {
        arrowRow_ = new QWidget(this);
        arrowRow_->setFixedSize(columnWidth, 10);
        arrow_ = new Arrow(
            side_ == ArrowSide::above ? Arrow::Direction::up : Arrow::Direction::down, arrowRow_);
    }

    card_ = new QWidget(this);
    card_->setObjectName("welcomeCard");
    auto* content = new QVBoxLayout(card_);
    content->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    content->setSpacing(10);

    // Title row.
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

    const QFont callout = Look::font(TextStyle::callout);
    const QString image = inlineIcon(callout);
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

    if (side_ == ArrowSide::above)
        column->addWidget(arrowRow_);
    column->addWidget(card_);
    if (side_ == ArrowSide::below)
        column->addWidget(arrowRow_);
    placeArrow();
}

void WelcomeView::refresh() {
    const bool showingHints = !pointing_ || hintsOpen_;
    if (hintsLink_)
        hintsLink_->setVisible(pointing_ && !hintsOpen_);
    hints_->setVisible(showingHints);
    showMe_->setVisible(pointing_ && !hintsOpen_);
    // Only where the desktop has a settings page to open.
    openSettings_->setVisible(!(pointing_ && !hintsOpen_) && bool(actions_.openSettings));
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

void WelcomeView::placeArrow() {
    if (!arrow_)
        return;
    // The tip lies at arrowX from the card's leading edge, which is where the row starts.
    const double shift = arrowX_ ? *arrowX_ - 11 : defaultArrowX - 11;
    arrow_->move(qRound(shift), 0);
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

void WelcomeView::mousePressEvent(QMouseEvent* event) {
    // The bubble came up without the focus; a click into it is the user turning to it, so
    // Return presses "Got It" from then on.
    window()->activateWindow();
    QWidget::mousePressEvent(event);
}

QRegion WelcomeView::shape() const {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(card_->geometry()), cardRadius, cardRadius);
    if (arrow_ && arrowRow_->isVisible()) {
        const QRect a(arrow_->mapTo(this, QPoint(0, 0)), arrow_->size());
        QPainterPath tip;
        if (side_ == ArrowSide::above) {
            tip.moveTo(a.left(), a.bottom() + 1);
            tip.lineTo(a.center().x() + 0.5, a.top());
            tip.lineTo(a.right() + 1, a.bottom() + 1);
        } else {
            tip.moveTo(a.left(), a.top());
            tip.lineTo(a.center().x() + 0.5, a.bottom() + 1);
            tip.lineTo(a.right() + 1, a.top());
        }
        tip.closeSubpath();
        outline = outline.united(tip);
    }
    return QRegion(outline.toFillPolygon().toPolygon());
}

void WelcomeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(card_->geometry());
    auto rounded = [](const QRectF& rect, double radius) {
        QPainterPath path;
        path.addRoundedRect(rect, radius, radius);
        return path;
    };
    // A soft shadow, 3 pt down: rings of falling opacity stand in for a blur of radius 8.
    constexpr int rings = 8;
    for (int i = rings; i >= 1; --i) {
        const double spread = i;
        const double fade = 1.0 - double(i) / (rings + 1);
        QColor shadow(0, 0, 0);
        shadow.setAlphaF(0.22 * fade * fade / 3.0);
        painter.fillPath(rounded(card.translated(0, 3).adjusted(-spread, -spread, spread, spread),
                                 cardRadius + spread),
                         shadow);
    }
    const QColor fill = cardFill();
    painter.fillPath(rounded(card, cardRadius), fill);
    painter.setPen(QPen(cardOutline(), 1));
    painter.drawPath(rounded(card.adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5));
    if (arrow_) {
        // The arrow and the card share one outline: open the card's edge under the arrow's base.
        const QRect a(arrow_->mapTo(this, QPoint(0, 0)), arrow_->size());
        const double edgeY = side_ == ArrowSide::above ? card.top() : card.bottom() - 1.5;
        painter.fillRect(QRectF(a.left() + 1.0, edgeY, a.width() - 2.0, 1.5), fill);
        arrow_->setColors(fill, cardOutline());
    }
}

} // namespace quorvel::ui
