#pragma once

#include "App/Model/HolderGroup.h"
#include "App/UI/Look.h"

#include <QWidget>
#include <memory>

class QCheckBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quorvel {
class AppModel;
class Preferences;
class Readiness;
} // namespace quorvel

namespace quorvel::ui {

class Disclosure;

// One holder group of the details window: icon, title, badge, sentence, the indexer button, the
// close-too and always-close boxes and the "Details" disclosure listing every member.
class HolderRow : public QWidget {
    Q_OBJECT
public:
    // `preferences` absent: the shared settings.
    HolderRow(AppModel& model, HolderGroup group, std::shared_ptr<Readiness> readiness,
              QWidget* parent = nullptr, Preferences* preferences = nullptr);

    const HolderGroup& group() const { return group_; }
    // A re-scan changed the group's members or texts.
    void setGroup(HolderGroup group);

    // The badge text of a group, by its first member's category and ownership.
    static QString badge(const HolderGroup& group);
    // One line about one member: pid, program, the file it holds, notes.
    static QString detail(const Assessment& member);
    static QString symbolName(HolderCategory category);
    static Tint tint(HolderCategory category);

    // Whether the group is ticked to close too; writing changes the readiness's chosen set.
    bool chosen() const;
    void setChosen(bool chosen);

    // The controls, for tests and the screenshot mode; null when the row has none.
    QPushButton* stopIndexingButton() const { return stopIndexing_; }
    QCheckBox* closeTooBox() const { return closeToo_; }
    QCheckBox* alwaysCloseBox() const { return always_; }
    Disclosure* detailsDisclosure() const { return disclosure_; }
    QWidget* detailsContent() const { return details_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The row's parts, top to bottom, in the order that gives the tab order.
    void build();
    void clearContent();
    QVBoxLayout* addFrame(HolderCategory cat);
    void addTitleLine(QVBoxLayout* column, HolderCategory cat);
    void addSentence(QVBoxLayout* column);
    void addStopIndexing(QVBoxLayout* column);
    void addCloseBoxes(QVBoxLayout* column);
    void addDetails(QVBoxLayout* column);
    void refreshState();
    void refreshChoice();
    HolderCategory category() const;

    AppModel& model_;
    HolderGroup group_;
    std::shared_ptr<Readiness> readiness_;
    Preferences& preferences_;
    bool expanded_ = false;
    QWidget* content_ = nullptr;
    QPushButton* stopIndexing_ = nullptr;
    QWidget* stopIndexingBlock_ = nullptr;
    QCheckBox* closeToo_ = nullptr;
    QCheckBox* always_ = nullptr;
    Disclosure* disclosure_ = nullptr;
    QWidget* details_ = nullptr;
};

} // namespace quorvel::ui
