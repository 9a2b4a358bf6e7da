#include "App/UI/ReadinessPanel.h"

#include "App/Model/AppModel.h"
#include "App/Model/Readiness.h"
#include "App/UI/ReadinessView.h"
#include "App/UI/WindowHost.h"

#include <QEvent>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

namespace quorvel::ui {

ReadinessPanel::ReadinessPanel(AppModel& model, QObject* parent)
    : QObject(parent), model_(&model) {}

ReadinessPanel::~ReadinessPanel() = default;

void ReadinessPanel::show() {
    if (!model_)
        return;
    if (!window_) {
        // A normal window with a close button only (its size is fixed, so no minimize or
        // maximize); its size follows the content.
        window_ =
            std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint |
                                                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        window_->setAccessibleName("Quorvel");
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        view_ = new ReadinessView(*model_, nullptr, window_.get());
        layout->addWidget(view_);
        window_->installEventFilter(this);
        // The close command, as the close button.
        auto* close = new QShortcut(QKeySequence::Close, window_.get());
        connect(close, &QShortcut::activated, window_.get(), &QWidget::close);
    }
    // Never taller than the screen: the holder list scrolls instead.
    view_->setHeightLimit(WindowHost::room(window_.get()).height());
    window_->adjustSize();
    WindowHost::present(window_.get());
    view_->focusDefaultButton();
}

void ReadinessPanel::orderOut() {
    if (window_)
        window_->hide();
}

bool ReadinessPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.get() && event->type() == QEvent::Close)
        windowWillClose();
    return QObject::eventFilter(watched, event);
}

void ReadinessPanel::windowWillClose() {
    if (!model_ || !model_->readiness())
        return;
    // While an action runs the window only hides and the action goes on.
    if (model_->readiness()->phase().isWorking())
        return;
    model_->setReadiness(nullptr);
    model_->setQueued({});
}

} // namespace quorvel::ui
