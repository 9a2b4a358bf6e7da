/*
 * Shows the helper's state as an icon, title, explanation and button. redraw refills all of them
 * from FullAccessTexts::status whenever the model reports a new helper state or the appearance
 * switches. Pressing the button in the off state marks the widget as registering, which disables
 * and relabels the button until the model's set-up calls back. The model is held through a
 * QPointer, so each entry point returns early once it is gone.
 */
#include "App/UI/FullAccessStatus.h"

#include "App/Model/AppModel.h"
#include "App/UI/FormSection.h"
#include "App/UI/FullAccessTexts.h"
#include "App/UI/Look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel::ui {

using State = HelperConnection::State;

FullAccessStatus::FullAccessStatus(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(&model) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    icon_ = new QLabel(this);
    // The fixed width of 26 keeps the text column at the same left edge whichever symbol is shown.
    icon_->setFixedWidth(26);
    icon_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    row->addWidget(icon_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    title_ = FormSection::text({}, TextStyle::body, Tint::primary, true, this);
    title_->setFont(Look::font(TextStyle::body, QFont::Medium));
    title_->setObjectName("fullAccessTitle");
    explanation_ = FormSection::text({}, TextStyle::callout, Tint::secondary, true, this);
    explanation_->setObjectName("fullAccessExplanation");
    button_ = new QPushButton(this);
    button_->setObjectName("fullAccessButton");
    column->addWidget(title_);
    column->addWidget(explanation_);
    column->addSpacing(2);
    column->addWidget(button_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);

    connect(button_, &QPushButton::clicked, this, &FullAccessStatus::pressed);
    connect(&model, &AppModel::helperStateChanged, this, &FullAccessStatus::redraw);
    connect(Look::instance(), &Look::appearanceChanged, this, &FullAccessStatus::redraw);
    // Called once here so the widget is filled in before the first state change arrives.
    redraw();
}

void FullAccessStatus::showEvent(QShowEvent* event) {
    // Coming into view reads the state afresh; the model stores it only when it changed.
    if (model_)
        model_->refreshHelperState();
    QWidget::showEvent(event);
}

void FullAccessStatus::redraw() {
    if (!model_)
        return;
    const State state = model_->helperState();
    const FullAccessTexts::Status t = FullAccessTexts::status(state);
    const bool on = state == State::on;
    // The icon is drawn as a square pixmap at title2's pixel size.
    const int size = Look::pixelSize(TextStyle::title2);
    icon_->setPixmap(
        Look::symbol(t.symbol, on ? Tint::green : Tint::secondary, size).pixmap(size, size));
    title_->setText(t.title);
    explanation_->setText(t.explanation);
    // Registering waits for an administrator password; the button says so meanwhile.
    button_->setText(registering_ && state == State::off ? QStringLiteral("Setting Up…")
                                                         : t.button);
    // The button stays disabled for as long as registering_ is set, whatever the state, so a
    // second press cannot start another set-up.
    button_->setEnabled(!registering_);
    // States whose texts carry an empty button, on and unavailable, hide it.
    button_->setVisible(!t.button.isEmpty());
}

void FullAccessStatus::pressed() {
    if (!model_)
        return;
    switch (model_->helperState()) {
    case State::off: {
        registering_ = true;
        redraw();
        // The set-up finishes later; the QPointer lets the callback notice that this widget was
        // destroyed meanwhile and do nothing.
        QPointer<FullAccessStatus> self(this);
        model_->setUpFullAccess([self] {
            if (!self)
                return;
            self->registering_ = false;
            self->redraw();
        });
        break;
    }
    // In the on and unavailable states the button is hidden, and a press does nothing.
    default:
        break;
    }
}

} // namespace quorvel::ui
