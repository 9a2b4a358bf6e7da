#include "App/UI/HostedWindow.h"

#include "App/UI/WindowHost.h"

#include <QEvent>

namespace quorvel::ui {

HostedWindow::HostedWindow(QString title, Make make, QObject* parent)
    : QObject(parent), title_(std::move(title)), make_(std::move(make)) {
    Q_ASSERT(!title_.isEmpty() && make_);
}

HostedWindow::~HostedWindow() {
    if (QWidget* window = window_.data()) {
        window->removeEventFilter(this);
        window->deleteLater();
    }
}

void HostedWindow::show() {
    if (!make_)
        return; // a host without a view has nothing to show
    if (!window_) {
        QWidget* view = make_();
        view->setParent(nullptr);
        view->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowCloseButtonHint);
        view->setWindowTitle(title_);
        view->setAttribute(Qt::WA_DeleteOnClose, false);
        // Not resizable: the window takes the content's own size, but never more than the
        // screen has room for; the content's growing part scrolls then.
        view->setFixedSize(view->sizeHint()
                               .expandedTo(view->minimumSize())
                               .boundedTo(view->maximumSize())
                               .boundedTo(WindowHost::room(nullptr)));
        WindowHost::addCloseKeys(view, [view] { view->close(); });
        view->installEventFilter(this);
        window_ = view;
    }
    WindowHost::present(window_);
}

void HostedWindow::closeWindow() {
    if (window_)
        window_->close();
}

bool HostedWindow::eventFilter(QObject* watched, QEvent* event) {
    // The views hosted here never refuse to close, so a close event is a close.
    if (watched == window_.data() && event->type() == QEvent::Close) {
        window_->removeEventFilter(this);
        windowWillClose();
    }
    return QObject::eventFilter(watched, event);
}

void HostedWindow::windowWillClose() {
    if (QWidget* window = window_.data())
        window->deleteLater();
    window_.clear();
    if (onClose) {
        // The owner may drop this host from inside onClose.
        auto run = onClose;
        run();
    }
}

} // namespace quorvel::ui
