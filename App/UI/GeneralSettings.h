#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;

namespace quorvel {
class AppModel;
class HotKey;
} // namespace quorvel

namespace quorvel::ui {

// The General tab: open at login, the Eject All key, full access, and a line saying that updates
// come from the distribution. Every change is stored the moment it is made.
class GeneralSettings : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettings(AppModel& model, QWidget* parent = nullptr);
    // With another hot key than the shared one (tests).
    GeneralSettings(AppModel& model, HotKey& hotKey, QWidget* parent = nullptr);

    QCheckBox* loginToggle() const { return atLogin_; }
    QCheckBox* hotKeyToggle() const { return hotKey_; }
    const std::optional<std::string>& loginError() const { return loginError_; }
    QString hotKeySubtitle() const;

private:
    void loginChanged(bool on);
    void hotKeyChanged(bool on);
    void refreshHotKeyText();

    HotKey& hotKeys_;
    QCheckBox* atLogin_ = nullptr;
    QLabel* loginErrorLabel_ = nullptr;
    QCheckBox* hotKey_ = nullptr;
    QLabel* hotKeyText_ = nullptr;
    std::optional<std::string> loginError_;
};

} // namespace quorvel::ui
