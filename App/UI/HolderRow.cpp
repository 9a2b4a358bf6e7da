/*
 * Shows one group of processes holding a drive as a rounded row: a category symbol, a title with
 * member count and badge, an explanatory sentence, optional indexer and close-choice controls, and
 * a collapsible list of per-member details. All visible parts live inside one content widget.
 * build() deletes and rebuilds that widget whenever setGroup receives a different group, so every
 * stored control pointer is reset and may be null. The row reads and writes the readiness's chosen
 * set and the always-close rules in Preferences. It refreshes its controls when the model's helper
 * state or the readiness's phase or choice changes.
 */
#include "App/UI/HolderRow.h"

#include "App/Model/AppModel.h"
#include "App/Model/Readiness.h"
#include "App/UI/Badge.h"
#include "App/UI/Disclosure.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"
#include "Core/Preferences.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quorvel::ui {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Sets the text roles of the active and inactive groups to the tint, and of the disabled group to
// the same colour at 45% of its alpha. Example: a tint with alpha 1.0 is drawn at 0.45 when
// disabled.
void setForeground(QWidget* w, Tint tint) {
    QPalette p = w->palette();
    const QColor c = Look::color(tint);
    QColor dimmed = c;
    dimmed.setAlphaF(float(c.alphaF() * 0.45));
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::WindowText, c);
        p.setColor(group, QPalette::ButtonText, c);
    }
    p.setColor(QPalette::Disabled, QPalette::WindowText, dimmed);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, dimmed);
    w->setPalette(p);
}

// Colours the control's text now and after every change of appearance.
void followTint(QWidget* w, Tint tint) {
    setForeground(w, tint);
    // The widget is the connection's context, so the connection ends when the widget is deleted,
    // as happens to these boxes when build() replaces the content.
    QObject::connect(Look::instance(), &Look::appearanceChanged, w,
                     [w, tint] { setForeground(w, tint); });
}

} // namespace

// A null preferences pointer falls back to the shared preferences; the reference is bound once, so
// a passed object must outlive the row.
HolderRow::HolderRow(AppModel& model, HolderGroup group, std::shared_ptr<Readiness> readiness,
                     QWidget* parent, Preferences* preferences)
    : QWidget(parent), model_(model), group_(std::move(group)), readiness_(std::move(readiness)),
      preferences_(preferences ? *preferences : Preferences::shared()) {
    // The outer layout holds only the content widget, which build() replaces; addFrame reaches
    // this layout through layout().
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    build();
    // These connections belong to the row, not to the content, so they survive rebuilds; the
    // refresh methods return early when the controls they touch are absent.
    connect(&model_, &AppModel::helperStateChanged, this, [this] { refreshState(); });
    connect(readiness_.get(), &Readiness::phaseChanged, this, [this] { refreshState(); });
    connect(readiness_.get(), &Readiness::chosenChanged, this, [this] { refreshChoice(); });
}

void HolderRow::setGroup(HolderGroup group) {
    // An equal group skips the rebuild, keeping the current controls and their state; any
    // difference rebuilds everything.
    if (group == group_)
        return;
    group_ = std::move(group);
    build();
}

HolderCategory HolderRow::category() const {
    // A group's category comes from its first member, or from the group's own category when it has
    // no members; badge() uses the same rule.
    return group_.members.empty() ? group_.category : group_.members.front().category;
}

QString HolderRow::symbolName(HolderCategory category) {
    switch (category) {
    case HolderCategory::safe:
        return QStringLiteral("checkmark.circle.fill");
    case HolderCategory::ask:
        return QStringLiteral("questionmark.circle.fill");
    case HolderCategory::wait:
        return QStringLiteral("gearshape.fill");
    case HolderCategory::block:
        return QStringLiteral("pencil.circle.fill");
    case HolderCategory::self:
        return QStringLiteral("location.circle.fill");
    }
    return {};
}

Tint HolderRow::tint(HolderCategory category) {
    switch (category) {
    case HolderCategory::safe:
        return Tint::green;
    case HolderCategory::ask:
        return Tint::orange;
    case HolderCategory::wait:
        return Tint::secondary;
    case HolderCategory::block:
        return Tint::red;
    case HolderCategory::self:
        return Tint::blue;
    }
    return Tint::secondary;
}

QString HolderRow::badge(const HolderGroup& group) {
    // allMine is true for an empty group, because all_of over no members is true.
    const bool allMine = std::all_of(group.members.begin(), group.members.end(),
                                     [](const Assessment& a) { return a.isOwnedByUser; });
    const QString system = Look::term(PlatformTerms::systemBadge);
    // Example: an ask group whose members all belong to the user reads "Your call"; if any member
    // is not the user's, it reads "Can't close yet". The wait, block and self texts ignore
    // ownership.
    switch (group.members.empty() ? group.category : group.members.front().category) {
    case HolderCategory::safe:
        return allMine ? QStringLiteral("Safe to close") : system;
    case HolderCategory::ask:
        return allMine ? QStringLiteral("Your call") : QStringLiteral("Can't close yet");
    case HolderCategory::wait:
        return system + QStringLiteral(" · will let go");
    case HolderCategory::block:
        return QStringLiteral("Saving now");
    case HolderCategory::self:
        return QStringLiteral("Move it first");
    }
    return {};
}

QString HolderRow::detail(const Assessment& member) {
    const Holder& h = member.holder;
    QStringList parts;
    parts << QStringLiteral("PID %1").arg(h.process.pid);
    // Shows the full path when the details carry one, else the bare name.
    parts << Look::shownName(h.details.path ? *h.details.path : h.details.name);
    const auto written = h.process.writeFiles();
    const auto read = h.process.readFiles();
    // Adds at most one file. The first written file is preferred, then the first read file, then
    // the working directory; with none of these, nothing is added.
    if (!written.empty())
        parts << Look::shownName(written.front().path);
    else if (!read.empty())
        parts << Look::shownName(read.front().path);
    else if (const auto cwd = h.process.cwd())
        parts << QStringLiteral("folder: ") + Look::shownName(*cwd);
    if (h.namedByMacOSOnly)
        parts << QStringLiteral("(named by the system)");
    // helperMayEnd takes precedence, so a member the helper can end gets no "system process" note
    // even when the user does not own it.
    if (member.helperMayEnd)
        parts << QStringLiteral("(closed through the helper)");
    else if (!member.isOwnedByUser)
        parts << QStringLiteral("(a system process or another user's)");
    return parts.join(QStringLiteral(" · "));
}

bool HolderRow::chosen() const {
    // Membership is by group id, so rows sharing an id share one choice.
    return readiness_->chosen().count(group_.id) > 0;
}

void HolderRow::setChosen(bool chosen) {
    if (chosen)
        readiness_->insertChosen(group_.id);
    else
        readiness_->removeChosen(group_.id);
}

void HolderRow::build() {
    // clearContent must run before the add methods, which store fresh pointers into the members it
    // has just nulled.
    clearContent();
    const HolderCategory cat = category();
    QVBoxLayout* column = addFrame(cat);
    addTitleLine(column, cat);
    addSentence(column);
    // The indexer block is added only for the group whose rowID is "spotlight"; for other rows
    // stopIndexingBlock_ stays null and refreshState returns early.
    if (group_.rowID == "spotlight")
        addStopIndexing(column);
    // The close boxes appear only for a closable ask group; in every other row closeToo_ and
    // always_ stay null.
    if (cat == HolderCategory::ask && group_.closable())
        addCloseBoxes(column);
    addDetails(column);

    // Runs after every control exists, so visibility and ticks come from the current model and
    // readiness rather than waiting for a signal.
    refreshState();
    refreshChoice();
    // Now, not on the next turn of the event loop: the window sizes itself by this row at once.
    content_->show();
}

void HolderRow::clearContent() {
    // Deleting the content widget deletes every control inside it, so each pointer is cleared to
    // avoid leaving it dangling; on the first build content_ is null and the delete does nothing.
    delete content_;
    stopIndexing_ = nullptr;
    stopIndexingBlock_ = nullptr;
    closeToo_ = nullptr;
    always_ = nullptr;
    disclosure_ = nullptr;
    details_ = nullptr;
}

// The category's symbol beside the column that holds the rest.
QVBoxLayout* HolderRow::addFrame(HolderCategory cat) {
    // Parented to the row and added to the outer layout; every part built below ends up inside it.
    content_ = new QWidget(this);
    layout()->addWidget(content_);
    auto* row = new QHBoxLayout(content_);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    row->setAlignment(Qt::AlignTop);
    row->addWidget(new SymbolLabel(symbolName(cat), TextStyle::title3, tint(cat), 22), 0,
                   Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    row->addLayout(column, 1);
    return column;
}

void HolderRow::addTitleLine(QVBoxLayout* column, HolderCategory cat) {
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(6);
    auto* title = new StyledLabel(Look::shownName(group_.title), TextStyle::body, Tint::primary,
                                  QFont::DemiBold);
    title->setWordWrap(true);
    titleLine->addWidget(title, 0, Qt::AlignVCenter);
    // The count shows only for two or more members; a group of 3 gets "×3".
    if (group_.members.size() >= 2)
        titleLine->addWidget(new StyledLabel(QStringLiteral("×%1").arg(group_.members.size()),
                                             TextStyle::body, Tint::secondary),
                             0, Qt::AlignVCenter);
    titleLine->addStretch(1);
    // The stretch before the badge pushes it to the right edge of the title line.
    titleLine->addWidget(new Badge(badge(group_), tint(cat)), 0, Qt::AlignVCenter);
    column->addLayout(titleLine);
}

void HolderRow::addSentence(QVBoxLayout* column) {
    auto* sentence = new StyledLabel(qs(group_.sentence), TextStyle::callout);
    sentence->setOpacity(0.85);
    sentence->setWordWrap(true);
    column->addWidget(sentence);
}

void HolderRow::addStopIndexing(QVBoxLayout* column) {
    // Created without a parent; adding it to the column reparents it into the content widget, so
    // clearContent deletes it too.
    stopIndexingBlock_ = new QWidget;
    auto* block = new QVBoxLayout(stopIndexingBlock_);
    block->setContentsMargins(0, 2, 0, 0);
    block->setSpacing(3);
    stopIndexing_ = new QPushButton(QStringLiteral("Stop Indexing This Drive"));
    stopIndexing_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The button only asks the model to stop indexing; refreshState disables it while the
    // readiness phase is working.
    connect(stopIndexing_, &QPushButton::clicked, this, [this] { model_.stopIndexing(); });
    block->addWidget(stopIndexing_);
    auto* note = new StyledLabel(
        QStringLiteral("%1 won't search inside this drive until indexing is turned back on.")
            .arg(Look::term(PlatformTerms::indexer)),
        TextStyle::caption, Tint::secondary);
    note->setWordWrap(true);
    block->addWidget(note);
    column->addWidget(stopIndexingBlock_);
}

// "Close it too" and, indented under it while it is ticked, "Always close it for me".
void HolderRow::addCloseBoxes(QVBoxLayout* column) {
    // One member gets singular wording, several get plural.
    const bool one = group_.members.size() == 1;
    closeToo_ =
        new QCheckBox(one ? QStringLiteral("Close it too") : QStringLiteral("Close them too"));
    closeToo_->setFont(Look::font(TextStyle::callout));
    followTint(closeToo_, Tint::primary);
    // Uses clicked, not toggled. clicked comes only from user action, so setChecked in
    // refreshChoice does not write back into the chosen set.
    connect(closeToo_, &QCheckBox::clicked, this, [this](bool on) { setChosen(on); });
    column->addWidget(closeToo_);

    auto* indent = new QWidget;
    auto* indentLayout = new QHBoxLayout(indent);
    indentLayout->setContentsMargins(20, 0, 0, 0);
    always_ = new QCheckBox(one ? QStringLiteral("Always close it for me")
                                : QStringLiteral("Always close them for me"));
    always_->setFont(Look::font(TextStyle::caption));
    always_->setToolTip(QStringLiteral("Change this any time in Settings → Apps."));
    followTint(always_, Tint::secondary);
    // Adds or removes this group's id in the stored always-close rules at once, separately from
    // the close-too choice.
    connect(always_, &QCheckBox::clicked, this, [this](bool on) {
        const std::string id = group_.id;
        preferences_.modifyAlwaysClose([&](std::set<std::string>& rules) {
            if (on)
                rules.insert(id);
            else
                rules.erase(id);
        });
    });
    indentLayout->addWidget(always_);
    indentLayout->addStretch(1);
    indent->setObjectName(QStringLiteral("alwaysCloseIndent"));
    // Starts hidden; refreshChoice shows it while the group is chosen.
    indent->hide();
    column->addWidget(indent);
}

// The "Details" disclosure and one line per member under it.
void HolderRow::addDetails(QVBoxLayout* column) {
    disclosure_ = new Disclosure(QStringLiteral("Details"));
    column->addWidget(disclosure_, 0, Qt::AlignLeft);

    details_ = new QWidget;
    auto* lines = new QVBoxLayout(details_);
    lines->setContentsMargins(0, 2, 0, 0);
    lines->setSpacing(2);
    for (const auto& member : group_.members) {
        auto* line = new StyledLabel(detail(member), TextStyle::caption, Tint::secondary);
        line->setFont(Look::monospacedFont(TextStyle::caption));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setWordWrap(true);
        // Across the full width, and as tall as its wrapped text: a policy without
        // height-for-width would size it by its two-line hint, in a box twice its height.
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        line->setSizePolicy(policy);
        line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        lines->addWidget(line);
    }
    column->addWidget(details_);
    // expanded_ survives rebuilds, so a row whose group changes keeps its Details open or closed.
    disclosure_->setChecked(expanded_);
    details_->setVisible(expanded_);
    connect(disclosure_, &Disclosure::toggled, this, [this](bool open) {
        expanded_ = open;
        details_->setVisible(open);
    });
}

void HolderRow::refreshState() {
    if (!stopIndexingBlock_)
        return;
    // Shown only while the helper is connected and the indexer is installed.
    stopIndexingBlock_->setVisible(model_.helperState() == HelperConnection::State::on &&
                                   model_.indexerInstalled());
    // Disabled while the readiness phase is working.
    stopIndexing_->setEnabled(!readiness_->phase().isWorking());
}

void HolderRow::refreshChoice() {
    // Rows without close boxes have nothing to refresh.
    if (!closeToo_)
        return;
    const bool on = chosen();
    closeToo_->setChecked(on);
    QWidget* indent = always_->parentWidget();
    const bool wasShown = !indent->isHidden();
    // The always box is reloaded from preferences only when the indent goes from hidden to shown,
    // so later refreshes do not overwrite a tick made while it is visible. Example: a stored rule
    // for this id ticks the box as close-too is ticked.
    if (on && !wasShown) {
        // Each time the box is shown it mirrors the stored rule.
        const auto rules = preferences_.alwaysClose();
        always_->setChecked(rules.count(group_.id) > 0);
    }
    indent->setVisible(on);
}

void HolderRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Paints the row's rounded background in the primary text colour at holderRowFill opacity with
    // radius 10, so it follows the appearance.
    Look::fillRow(p, QRectF(rect()), Look::holderRowFill, 10);
}

} // namespace quorvel::ui
