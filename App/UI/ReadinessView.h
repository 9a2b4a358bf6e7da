#pragma once

#include "App/UI/Sheet.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvel {
class AppModel;
class Readiness;
} // namespace quorvel

namespace quorvel::ui {

class Check;
class HolderRow;
class MenuButton;
class Spinner;
class StyledLabel;
class SymbolLabel;

// The details window's content: why a drive refused to eject and what to do about it. It shows
// the model's readiness (or a fixed one, for screenshots) and follows every change of it.
class ReadinessView : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 500;
    static constexpr int padding = 20;
    static constexpr int maxListHeight = 460;
    // The holder list never gets less than this, however small the screen.
    static constexpr int minListHeight = 60;

    ReadinessView(AppModel& model, std::shared_ptr<Readiness> fixed = {},
                  QWidget* parent = nullptr);
    ~ReadinessView() override;

    // Each volume name in curly quotes, joined as drive names are ("“A” and “B”").
    static QString quotedName(const Readiness& readiness);
    // quotedName, then "is" or "are" and " still in use".
    static QString title(const Readiness& readiness);
    // The line under the title.
    static QString subtitle(const Readiness& readiness);
    // The message of the force-eject confirmation.
    static QString forceMessage(const Readiness& readiness);

    // The readiness shown: the fixed one, else the model's; null when there is none.
    std::shared_ptr<Readiness> shown() const;
    // The force-eject confirmation while it is up.
    Sheet* forceConfirmation() const { return confirmation_; }
    bool confirmingForce() const { return confirmation_ != nullptr; }

    // Opens the force-eject confirmation (the "Force Eject…" entry).
    void confirmForce();
    // The footer's actions, as the buttons and keys trigger them; each does nothing while its
    // control is disabled.
    void cancel();
    void primary();
    void checkAgain();
    // Gives the keyboard focus to the default button when it is enabled.
    void focusDefaultButton();
    // The most height the view may take (the screen's room): the holder list gives up height
    // and scrolls so that the header and the buttons stay in view.
    void setHeightLimit(int limit);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The window's parts, top to bottom, in the order that gives the tab order.
    void build();
    void addEmpty(QVBoxLayout* outer);
    QVBoxLayout* addContent(QVBoxLayout* outer);
    void addHeader(QVBoxLayout* column);
    void addChecklist(QVBoxLayout* column);
    void addHolderList(QVBoxLayout* column);
    void addNotes(QVBoxLayout* column);
    void addFooter(QVBoxLayout* column);
    void addKeys();
    void follow();
    void sync();
    void syncRows(const Readiness& readiness);
    void syncFooter(const Readiness& readiness);
    void fitList();
    void restyle();

    QPointer<AppModel> model_;
    std::shared_ptr<Readiness> fixed_;
    std::shared_ptr<Readiness> followed_;
    std::vector<QMetaObject::Connection> followedConnections_;

    QWidget* emptyBox_ = nullptr;
    StyledLabel* empty_ = nullptr;
    QWidget* content_ = nullptr;
    StyledLabel* title_ = nullptr;
    StyledLabel* subtitle_ = nullptr;
    Check* pendingCheck_ = nullptr;
    Check* writingCheck_ = nullptr;
    QWidget* helpers_ = nullptr;
    StyledLabel* helpersText_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<HolderRow*> rowWidgets_;
    QWidget* hint_ = nullptr;
    QWidget* note_ = nullptr;
    StyledLabel* noteText_ = nullptr;
    QHBoxLayout* footer_ = nullptr;
    int footerSpace_ = 0;
    Spinner* spinner_ = nullptr;
    StyledLabel* progress_ = nullptr;
    MenuButton* more_ = nullptr;
    QMenu* moreMenu_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPointer<Sheet> confirmation_;
    int heightLimit_ = QWIDGETSIZE_MAX;
};

} // namespace quorvel::ui
