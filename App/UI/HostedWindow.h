#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace quorvel::ui {

// Owns one ordinary titled window whose content a function builds: the window is made on first
// show(), brought to the front on every show(), and reported when the user closes it. A closed
// window is gone; the next show() builds a fresh one with fresh content.
class HostedWindow : public QObject {
    Q_OBJECT
public:
    using Make = std::function<QWidget*()>;

    // `make` must build a view; the window takes the view's preferred size.
    HostedWindow(QString title, Make make, QObject* parent = nullptr);
    ~HostedWindow() override;

    const QString& title() const { return title_; }
    // The window while it exists.
    QWidget* window() const { return window_.data(); }
    // Run once each time the window closes (after window() has become null).
    std::function<void()> onClose;

    // Makes the window if there is none, then raises and activates it.
    void show();
    // Closes the window as its close button would.
    void closeWindow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowWillClose();

    QString title_;
    Make make_;
    QPointer<QWidget> window_;
};

} // namespace quorvel::ui
