#include "App/UI/ReadinessPanel.h"

#include "App/Model/AppModel.h"
#include "App/Model/Readiness.h"
#include "App/UI/ReadinessView.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

namespace quorvel::ui {

ReadinessPanel::ReadinessPanel(AppModel& model, QObject* parent)
    : QObject(parent), model_(&model) {}

ReadinessPanel::~ReadinessPanel() = default;

void ReadinessPanel::show() {
    if (!model_)
        return;
    if (!window_) {
        // A floating tool window with a close button only; its size follows the content.
        window_ = std::make_unique<QWidget>(
            nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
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
        window_->adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window_->move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window_->size(),
                                              screen->availableGeometry())
                              .topLeft());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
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
