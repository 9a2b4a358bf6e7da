#include "App/UI/FullAccessRow.h"

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quorvel::ui {

FullAccessRow::FullAccessRow(AppModel& model, HelperConnection::State state,
                             std::function<void()> openLoginItemsSettings, QWidget* parent)
    : QWidget(parent), model_(model), state_(state),
      openLoginItemsSettings_(std::move(openLoginItemsSettings)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 9, 14, 9);
    row->setSpacing(10);
    row->addWidget(
        new SymbolLabel(QStringLiteral("lock.shield"), TextStyle::title3, Tint::secondary, 28), 0,
        Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    title_ = new StyledLabel(QString(), TextStyle::callout, Tint::primary, QFont::Medium);
    detail_ = new StyledLabel(QString(), TextStyle::caption, Tint::secondary);
    detail_->setWordWrap(true);
    button_ = new BorderlessButton(QString(), TextStyle::caption, Tint::accent);
    auto* buttonFrame = new QHBoxLayout;
    buttonFrame->setContentsMargins(0, 1, 0, 0);
    buttonFrame->addWidget(button_);
    buttonFrame->addStretch(1);
    column->addWidget(title_);
    column->addWidget(detail_);
    column->addLayout(buttonFrame);
    row->addLayout(column, 1);
    connect(button_, &BorderlessButton::clicked, this, [this] {
        if (state_ == HelperConnection::State::needsApproval) {
            if (openLoginItemsSettings_)
                openLoginItemsSettings_();
        } else {
            model_.setUpFullAccess();
        }
    });
    setState(state);
}

void FullAccessRow::setState(HelperConnection::State state) {
    state_ = state;
    if (state == HelperConnection::State::needsApproval) {
        // Approval exists only where the system asks for it; the texts stay as it words them.
        title_->setText(QStringLiteral("Full access: waiting for your OK"));
        detail_->setText(QStringLiteral("In System Settings → Login Items & Extensions, switch on "
                                        "Quorvel under “Allow in the Background.”"));
        button_->setText(QStringLiteral("Open System Settings"));
    } else {
        title_->setText(QStringLiteral("Full access is off"));
        detail_->setText(
            QStringLiteral("Lets Quorvel see %1 like %2 that can hold a drive, and "
                           "ask them to let go.")
                .arg(Look::term(PlatformTerms::systemHelpers), Look::term(PlatformTerms::indexer)));
        button_->setText(QStringLiteral("Set Up…"));
    }
    button_->setAccessibleName(button_->text());
}

QString FullAccessRow::title() const {
    return title_->text();
}

QString FullAccessRow::detail() const {
    return detail_->text();
}

} // namespace quorvel::ui
