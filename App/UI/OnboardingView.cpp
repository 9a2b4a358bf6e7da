/*
 * Builds the first-run content as a fixed-width column: a header, a scroll area holding three
 * numbered step rows, and a row of buttons. The constructor calls the add helpers from top to
 * bottom. They store the header layout, button layout and scroll area so sizeHint can add up the
 * full unscrolled height. They also store the toggle and buttons, which the tab order and finish
 * need. finish changes the login item only when the toggle disagrees with it, then runs the
 * caller's done action.
 */
#include "App/UI/OnboardingView.h"

#include "App/Desktop/LoginItem.h"
#include "App/Model/AppModel.h"
#include "App/UI/FormSection.h"
#include "App/UI/FullAccessStatus.h"
#include "App/UI/Look.h"
#include "App/UI/SettingsWindow.h"
#include "App/UI/WindowHost.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

namespace quorvel::ui {

namespace {

namespace Terms = PlatformTerms;

// The label is made empty and switched to rich text before the HTML is set, so tags render;
// callers escape any term they insert.
QLabel* rich(const QString& html, TextStyle style, Tint tint, QWidget* parent) {
    auto* label = FormSection::text({}, style, tint, true, parent);
    label->setTextFormat(Qt::RichText);
    label->setText(html);
    return label;
}

// The step number on a faint accent-coloured disc.
class NumberBadge : public QLabel {
public:
    NumberBadge(int number, QWidget* parent) : QLabel(QString::number(number), parent) {
        setFixedSize(24, 24);
        setAlignment(Qt::AlignCenter);
        setFont(Look::font(TextStyle::callout, QFont::Bold));
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Look::color(Tint::accent);
        fill.setAlphaF(0.15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(QRectF(rect()));
        // The painter is ended first because QLabel::paintEvent opens its own painter on the same
        // widget, and a widget takes only one painter at a time.
        painter.end();
        QLabel::paintEvent(event);
    }
};

} // namespace

OnboardingView::OnboardingView(AppModel& model, std::function<void()> done, QWidget* parent)
    : QWidget(parent), model_(&model), doneAction_(std::move(done)) {
    // A fixed width keeps the height that sizeHint computes at the inner width valid.
    setFixedWidth(width);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(rowSpacing);

    addHeader(column);
    QVBoxLayout* stepsColumn = addStepsArea(column);
    // The status widget is returned so it can lead the tab order.
    QWidget* status = addFullAccessStep(stepsColumn, model);
    addLoginStep(stepsColumn);
    addHotKeyStep(stepsColumn);
    addButtons(column);

    // Spare height stays below the last step.
    stepsColumn->addStretch(1);

    // The steps' controls were moved into their rows after the buttons were made; Tab goes as
    // the window reads.
    WindowHost::tabInOrder({status, atLogin_, settings_, done_});

    // Connected last, once the settings button, the done button and the toggle all exist.
    connectButtons();
}

// The app's icon beside the welcome and what the app does.
void OnboardingView::addHeader(QVBoxLayout* column) {
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* icon = new QLabel(this);
    icon->setFixedSize(64, 64);
    // The icon is rendered at twice the label's size and scaled down to 64 × 64.
    icon->setPixmap(Look::appIcon().pixmap(128, 128));
    icon->setScaledContents(true);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = FormSection::text(QStringLiteral("Welcome to Quorvel"), TextStyle::title2,
                                    Tint::primary, false, this);
    title->setFont(Look::font(TextStyle::title2, QFont::DemiBold));
    titles->addWidget(title);
    titles->addWidget(FormSection::text(
        QStringLiteral("When a drive won't eject because something is using it, Quorvel finds "
                       "what's holding it, tells you in plain English, and closes only what's "
                       "safe, with your OK."),
        TextStyle::body, Tint::secondary, true, this));
    header->addLayout(titles, 1);
    column->addLayout(header);
    // Kept for sizeHint.
    header_ = header;
}

// The steps scroll when the screen is too small for the whole window; the header and the
// buttons stay in view.
QVBoxLayout* OnboardingView::addStepsArea(QVBoxLayout* column) {
    // Made without a parent; setWidget below hands it to the scroll area.
    auto* steps = new QWidget;
    steps->setAutoFillBackground(false);
    auto* stepsColumn = new QVBoxLayout(steps);
    stepsColumn->setContentsMargins(0, 0, 0, 0);
    stepsColumn->setSpacing(rowSpacing);
    stepsArea_ = new QScrollArea(this);
    stepsArea_->setObjectName("steps");
    stepsArea_->setFrameShape(QFrame::NoFrame);
    // The steps widget follows the viewport's width, and with the horizontal bar off its lines
    // wrap at that width.
    stepsArea_->setWidgetResizable(true);
    stepsArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab passes over the scroll area itself to the controls inside it.
    stepsArea_->setFocusPolicy(Qt::NoFocus);
    // A transparent viewport lets the window's background show behind the steps.
    stepsArea_->viewport()->setAutoFillBackground(false);
    stepsArea_->setWidget(steps);
    column->addWidget(stepsArea_, 1);
    return stepsColumn;
}

QWidget* OnboardingView::addFullAccessStep(QVBoxLayout* stepsColumn, AppModel& model) {
    auto* status = new FullAccessStatus(model, this);
    stepsColumn->addWidget(
        step(1, QStringLiteral("Give Quorvel full access (recommended)"), {status}));
    return status;
}

void OnboardingView::addLoginStep(QVBoxLayout* stepsColumn) {
    atLogin_ = new QCheckBox(QStringLiteral("Open Quorvel when you log in"), this);
    atLogin_->setObjectName("loginToggle");
    // On by default, so "Done" turns the login item on unless the user unticks this.
    atLogin_->setChecked(true);
    atLogin_->setFont(Look::font(TextStyle::body));
    // The style pads the box with room for a focus frame above and below its line; without it
    // the caption under the box sits as close as the step's other lines.
    atLogin_->setFixedHeight(std::max(atLogin_->fontMetrics().height(),
                                      atLogin_->style()->pixelMetric(QStyle::PM_IndicatorHeight)) +
                             2);
    stepsColumn->addWidget(
        step(2, QStringLiteral("Keep it ready"),
             {atLogin_, FormSection::text("It waits quietly in the " + Look::term(Terms::menuBar) +
                                              " and uses almost nothing until you "
                                              "need it.",
                                          TextStyle::callout, Tint::secondary, true, this)}));
}

void OnboardingView::addHotKeyStep(QVBoxLayout* stepsColumn) {
    stepsColumn->addWidget(step(
        3, QStringLiteral("Eject everything at once"),
        {rich("Press <b>" + Look::term(Terms::hotKey).toHtmlEscaped() +
                  "</b> in any app to eject all your drives. If one is in use, Quorvel explains "
                  "why instead of forcing it.",
              TextStyle::callout, Tint::primary, this)}));
}

void OnboardingView::addButtons(QVBoxLayout* column) {
    auto* buttons = new QHBoxLayout;
    settings_ = new QPushButton(QStringLiteral("Settings…"), this);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setDefault(true);
    // Default without autoDefault: it stays the default while other controls have the focus.
    buttons->addWidget(settings_);
    buttons->addStretch(1);
    buttons->addWidget(done_);
    column->addLayout(buttons);
    // Kept for sizeHint.
    buttons_ = buttons;
}

// "Settings…" opens the settings window; "Done", Return and Enter finish.
void OnboardingView::connectButtons() {
    connect(settings_, &QPushButton::clicked, this, [this] {
        // model_ is a QPointer, so the settings window opens only while the model still exists.
        if (model_)
            SettingsWindow::show(*model_, SettingsView::Tab::general);
    });
    connect(done_, &QPushButton::clicked, this, &OnboardingView::finish);
    // Return and Enter click the done button, so they take the same path through finish as a mouse
    // click.
    for (QKeySequence key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)})
        connect(new QShortcut(key, this), &QShortcut::activated, done_, &QPushButton::click);
}

// Each row has the number badge pinned to the top, then a column holding the heading and the given
// widgets.
QWidget* OnboardingView::step(int number, const QString& title, const QList<QWidget*>& content) {
    auto* row = new QWidget(this);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(new NumberBadge(number, row), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    auto* heading = FormSection::text(title, TextStyle::headline, Tint::primary, true, row);
    heading->setFont(Look::font(TextStyle::headline, QFont::DemiBold));
    column->addWidget(heading);
    for (QWidget* widget : content) {
        // The widgets were made with the view as parent; they move into the row here, which is why
        // the constructor sets the tab order explicitly.
        widget->setParent(row);
        column->addWidget(widget);
    }
    line->addLayout(column, 1);
    return row;
}

QSize OnboardingView::sizeHint() const {
    // The whole content, steps unscrolled, at the fixed width.
    const int inner = width - 2 * inset;
    // Layouts whose lines wrap report their height at the inner width; with width 520 and inset 24
    // that is 472.
    const auto heightOf = [inner](QLayout* layout) {
        return layout->hasHeightForWidth() ? layout->totalHeightForWidth(inner)
                                           : layout->totalSizeHint().height();
    };
    // The steps are measured through their own layout rather than the scroll area, so the hint
    // asks for every step unscrolled: 48 + header + 18 + steps + 18 + buttons.
    const int height = 2 * inset + heightOf(header_) + rowSpacing +
                       heightOf(stepsArea_->widget()->layout()) + rowSpacing + heightOf(buttons_);
    return {width, height};
}

void OnboardingView::finish() {
    // A refusal is not shown here; the settings window shows the real state later.
    const bool wanted = atLogin_->isChecked();
    // The result of set is discarded, and nothing is written when the toggle already matches.
    if (wanted != LoginItem::isEnabled())
        (void)LoginItem::set(wanted);
    // done defaults to empty, so it is checked before it is called.
    if (doneAction_)
        doneAction_();
}

} // namespace quorvel::ui
