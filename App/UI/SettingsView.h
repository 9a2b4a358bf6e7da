#pragma once

#include <QWidget>

class QTabWidget;

namespace quorvel {
class AppModel;
}

namespace quorvel::ui {

// The settings window's content: General, Drives and Apps tabs, 500 × 420 with a 20 pt inset.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    enum class Tab { general, drives, apps };

    static constexpr int width = 500, height = 420, inset = 20;

    SettingsView(AppModel& model, Tab selection, QWidget* parent = nullptr);

    Tab selection() const;
    void setSelection(Tab tab);
    QTabWidget* tabs() const { return tabs_; }

private:
    QTabWidget* tabs_;
};

} // namespace quorvel::ui
