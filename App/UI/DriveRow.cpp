/*
 * Shows one drive as a row: icon, name above a summary, and an eject button that refresh swaps for
 * a spinner while the model lists the drive as busy. Both refresh and press read the model on each
 * call, checking the busy set and whether the details window shows this drive. press brings that
 * window forward for its own drive and asks the model to eject any other. Enter, leave and hide
 * events keep hovering_ current, and paintEvent draws a rounded fill only while it is set.
 */
#include "App/UI/DriveRow.h"

#include "App/Model/AppModel.h"
#include "App/Model/DetailsPresenter.h"
#include "App/Model/Sentences.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/Spinner.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace quorvel::ui {

DriveRow::DriveRow(AppModel& model, Drive drive, QWidget* parent)
    : QWidget(parent), model_(model), drive_(std::move(drive)) {
    const QString name = shownNames(drive_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);
    // Disk images get their own symbol; every other drive uses the external drive symbol.
    row->addWidget(new SymbolLabel(drive_.isDiskImage() ? QStringLiteral("diskimage")
                                                        : QStringLiteral("externaldrive.fill"),
                                   TextStyle::title2, Tint::secondary, 28));

    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    auto* title = new StyledLabel(name, TextStyle::body, Tint::primary, QFont::Medium);
    title->setElided(true);
    subtitle_ = new StyledLabel(QString(), TextStyle::caption, Tint::secondary);
    subtitle_->setElided(true);
    column->addWidget(title);
    column->addWidget(subtitle_);
    // Stretch 1 gives the labels the leftover width, and they elide what does not fit.
    row->addLayout(column, 1);

    eject_ = new BorderlessButton(QString(), TextStyle::body);
    eject_->setSymbol(QStringLiteral("eject.fill"));
    eject_->setToolTip(Look::plainToolTip(ejectToolTip(drive_)));
    eject_->setAccessibleName(QStringLiteral("Eject ") + name);
    connect(eject_, &BorderlessButton::clicked, this, [this] { press(); });
    row->addWidget(eject_);

    spinnerFrame_ = new QWidget;
    spinnerFrame_->setFixedWidth(24);
    auto* frame = new QHBoxLayout(spinnerFrame_);
    frame->setContentsMargins(0, 0, 0, 0);
    spinner_ = new Spinner(14);
    spinner_->setAccessibleName(QStringLiteral("Ejecting ") + name);
    // The spinner stays centred in a frame 24 wide.
    frame->addWidget(spinner_, 0, Qt::AlignCenter);
    row->addWidget(spinnerFrame_);

    setAccessibleName(name);
    refresh();
}

bool DriveRow::isBusy() const {
    // Busy means the model's busy set holds this drive's id.
    return model_.busy().count(drive_.id) > 0;
}

bool DriveRow::isInDetailsWindow() const {
    const auto& shown = model_.readiness();
    // False when the details window shows nothing; otherwise true only if the drive ids match.
    return shown && shown->drive().id == drive_.id;
}

QString DriveRow::shownNames(const Drive& drive) {
    return QString::fromStdString(sentences::driveName(drive));
}

QString DriveRow::ejectToolTip(const Drive& drive) {
    return QString::fromStdString(sentences::ejectToolTip(drive));
}

QString DriveRow::subtitle() const {
    return subtitle_->text();
}

void DriveRow::refresh() {
    subtitle_->setText(isInDetailsWindow() ? QStringLiteral("In use · see the details window")
                                           : QString::fromStdString(drive_.summary()));
    const bool busy = isBusy();
    // The button and the spinner are never shown together.
    eject_->setVisible(!busy);
    spinnerFrame_->setVisible(busy);
}

void DriveRow::press() {
    if (isInDetailsWindow()) {
        // With no panel, the press does nothing; it never falls through to ejecting.
        if (auto* panel = model_.panel())
            panel->show();
        return;
    }
    model_.eject(drive_);
}

void DriveRow::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QWidget::enterEvent(event);
}

void DriveRow::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QWidget::leaveEvent(event);
}

void DriveRow::hideEvent(QHideEvent* event) {
    // The popup closing takes the pointer away without a leave event: no fill at the next opening.
    hovering_ = false;
    QWidget::hideEvent(event);
}

void DriveRow::paintEvent(QPaintEvent*) {
    // Unhovered rows paint nothing; hovered ones get a fill with radius 6.
    if (!hovering_)
        return;
    QPainter p(this);
    Look::fillRow(p, QRectF(rect()), Look::hoveredRowFill, 6);
}

} // namespace quorvel::ui
