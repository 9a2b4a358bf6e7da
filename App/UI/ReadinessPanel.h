#pragma once

#include "App/Model/DetailsPresenter.h"

#include <QObject>
#include <QPointer>
#include <memory>

class QWidget;

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

class ReadinessView;

// Owns the details window: one floating window per app, made on the first show() and reused for
// every drive. It holds the model weakly and does nothing once the model is gone.
class ReadinessPanel : public QObject, public DetailsPresenter {
    Q_OBJECT
public:
    explicit ReadinessPanel(AppModel& model, QObject* parent = nullptr);
    ~ReadinessPanel() override;

    // Makes the window on first use (centred), then raises and focuses it.
    void show() override;
    // Hides the window without closing it.
    void orderOut() override;

    // The window and its content once show() has made them; null before.
    QWidget* window() const { return window_.get(); }
    ReadinessView* view() const { return view_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The user closed the window: while idle this drops the drive and the queue.
    void windowWillClose();

    QPointer<AppModel> model_;
    std::unique_ptr<QWidget> window_;
    ReadinessView* view_ = nullptr;
};

} // namespace quorvel::ui
