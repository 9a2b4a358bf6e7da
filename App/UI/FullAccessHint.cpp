#include "App/UI/FullAccessHint.h"

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quorvel::ui {

namespace {

bool waitingForApproval(const AppModel& model) {
    return model.helperState() == HelperConnection::State::needsApproval;
}

QString capitalized(QString s) {
    if (!s.isEmpty())
        s[0] = s[0].toUpper();
    return s;
}

} // namespace

FullAccessHint::FullAccessHint(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model),
      openLoginItemsSettings_(&HelperConnection::openLoginItemsSettings) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(
        new SymbolLabel(QStringLiteral("lock.shield"), TextStyle::title3, Tint::secondary, 22), 0,
        Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    text_ = new StyledLabel(QString(), TextStyle::callout, Tint::secondary);
    text_->setWordWrap(true);
    column->addWidget(text_);
    button_ = new BorderlessButton(QString(), TextStyle::callout, Tint::accent);
    column->addWidget(button_, 0, Qt::AlignLeft);
    row->addLayout(column, 1);
    connect(button_, &BorderlessButton::clicked, this, [this] { press(); });
    connect(&model_, &AppModel::helperStateChanged, this, [this] { refresh(); });
    refresh();
}

void FullAccessHint::setOpenLoginItemsSettings(std::function<void()> open) {
    openLoginItemsSettings_ = std::move(open);
}

QString FullAccessHint::text() const {
    return text_->text();
}

void FullAccessHint::refresh() {
    if (waitingForApproval(model_)) {
        // Approval only exists where the system asks for it; the text stays as that system
        // words it.
        text_->setText(QStringLiteral(
            "Full access is waiting for your OK in System Settings → Login Items & Extensions "
            "(switch on Quorvel under “Allow in the Background”)."));
        button_->setText(QStringLiteral("Open System Settings"));
    } else {
        text_->setText(
            QStringLiteral("%1 like %2 are hidden from Quorvel right now. With full access, "
                           "Quorvel can see them and ask %2 to stop indexing the drive.")
                .arg(capitalized(Look::term(PlatformTerms::systemHelpers)),
                     Look::term(PlatformTerms::indexer)));
        button_->setText(QStringLiteral("Set Up Full Access…"));
    }
    button_->updateGeometry();
}

void FullAccessHint::press() {
    // The state at the moment of the press decides, even if the drawing is older.
    if (waitingForApproval(model_)) {
        if (openLoginItemsSettings_)
            openLoginItemsSettings_();
    } else {
        model_.setUpFullAccess();
    }
}

} // namespace quorvel::ui
