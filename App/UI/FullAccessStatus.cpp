#include "App/UI/FullAccessStatus.h"

#include "App/Model/AppModel.h"
#include "App/UI/FormSection.h"
#include "App/UI/Look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel::ui {

namespace Terms = PlatformTerms;
using State = HelperConnection::State;

FullAccessStatus::Texts FullAccessStatus::texts(State state) {
    const QString helpers = Look::term(Terms::systemHelpers);
    const QString indexer = Look::term(Terms::indexer);
    switch (state) {
    case State::off:
        return {"lock.shield", "Full access is off",
                "Without it, Quorvel still frees most drives. With it, Quorvel can also see " +
                    helpers + " like " + indexer + " that hold a drive, and ask them to let go.",
                QStringLiteral("Set Up Full Access…")};
    case State::needsApproval:
        // systemd asks no approval, so this state never occurs here; the text stays as given.
        return {"lock.shield", "Full access: waiting for your OK",
                "In System Settings → General → Login Items & Extensions, find Quorvel under "
                "“Allow in the Background” and switch it on. macOS will ask for your password.",
                QStringLiteral("Open System Settings")};
    case State::on:
        return {"checkmark.shield.fill",
                "Full access is on",
                "Quorvel can see " + helpers + " like " + indexer +
                    " and ask them to let go of a drive.",
                {}};
    case State::unavailable:
        return {"lock.shield",
                "Full access isn't available in this copy",
                Look::term(Terms::fullAccessInstall),
                {}};
    }
    return {};
}

FullAccessStatus::FullAccessStatus(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(&model) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    icon_ = new QLabel(this);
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
    const Texts t = texts(state);
    const bool on = state == State::on;
    const int size = Look::pixelSize(TextStyle::title2);
    icon_->setPixmap(
        Look::symbol(t.symbol, on ? Tint::green : Tint::secondary, size).pixmap(size, size));
    title_->setText(t.title);
    explanation_->setText(t.explanation);
    // Registering waits for an administrator password; the button says so meanwhile.
    button_->setText(registering_ && state == State::off ? QStringLiteral("Setting Up…")
                                                         : t.button);
    button_->setEnabled(!registering_);
    button_->setVisible(!t.button.isEmpty());
}

void FullAccessStatus::pressed() {
    if (!model_)
        return;
    switch (model_->helperState()) {
    case State::off: {
        registering_ = true;
        redraw();
        QPointer<FullAccessStatus> self(this);
        model_->setUpFullAccess([self] {
            if (!self)
                return;
            self->registering_ = false;
            self->redraw();
        });
        break;
    }
    case State::needsApproval:
        HelperConnection::openLoginItemsSettings();
        break;
    default:
        break;
    }
}

} // namespace quorvel::ui
