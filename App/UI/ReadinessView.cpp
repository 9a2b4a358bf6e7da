/*
 * Builds the details window's content once, then keeps it in step with the readiness it shows.
 * sync runs on the model's readinessChanged and helperStateChanged and, through the connections
 * follow makes, on each change signal of the followed readiness; it refreshes the header, checks,
 * holder rows, notes and footer. When the shown readiness changes, follow cuts the old connections
 * and discards every row, while within one readiness syncRows reuses rows by group id. fitList
 * sizes the holder list to its rows, capped by maxListHeight and by the limit the window sets. The
 * footer's actions reach the model through start, so each click handler returns before the model
 * works.
 */
#include "App/UI/ReadinessView.h"

#include "App/Model/AppModel.h"
#include "App/Model/DetailsPresenter.h"
#include "App/Model/Readiness.h"
#include "App/Model/Sentences.h"
#include "App/UI/Check.h"
#include "App/UI/Divider.h"
#include "App/UI/FullAccessHint.h"
#include "App/UI/HolderRow.h"
#include "App/UI/Look.h"
#include "App/UI/MenuButton.h"
#include "App/UI/PlatformTerms.h"
#include "App/UI/Sheet.h"
#include "App/UI/Spinner.h"
#include "App/UI/StyledLabel.h"
#include "App/UI/SymbolLabel.h"
#include "Core/Drive.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quorvel::ui {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Two or more volumes pick the plural wording ("they're", "are", "them"); one volume, or none,
// reads as singular.
bool manyVolumes(const Readiness& r) {
    return r.drive().volumes.size() >= 2;
}

QString pronoun(const Readiness& r) {
    return manyVolumes(r) ? "them" : "it";
}

// Buttons and menu entries read "&" as a mnemonic mark.
QString buttonText(const QString& text) {
    // "A & B" becomes "A && B", which the button shows as one ampersand instead of underlining the
    // next letter as a shortcut.
    QString escaped = text;
    return escaped.replace('&', "&&");
}

// Starts a model operation from the event loop, so that the handler returns at once.
template <class Operation> void start(AppModel* model, Operation operation) {
    // With the model gone the QPointer gives null and the operation is dropped.
    if (!model)
        return;
    // The model is the timer's context object, so a call still pending when the model is destroyed
    // is discarded by Qt; the lambda holds its own copy of the operation.
    QTimer::singleShot(0, model, [model, operation] { operation(*model); });
}

} // namespace

ReadinessView::ReadinessView(AppModel& model, std::shared_ptr<Readiness> fixed, QWidget* parent)
    : QWidget(parent), model_(&model), fixed_(std::move(fixed)) {
    // build must run before the connections and sync, which write into the widgets it makes;
    // restyle runs before sync so the footer controls have their font from the start.
    build();
    // Only model-level changes are connected here; the readiness's own signals are connected per
    // readiness in follow.
    connect(model_, &AppModel::readinessChanged, this, &ReadinessView::sync);
    connect(model_, &AppModel::helperStateChanged, this, &ReadinessView::sync);
    connect(Look::instance(), &Look::appearanceChanged, this, &ReadinessView::restyle);
    restyle();
    sync();
    // The window opens with the default button focused, not the first link of the content.
    focusDefaultButton();
}

ReadinessView::~ReadinessView() {
    // Cuts the connections follow made to the readiness still followed.
    for (auto& c : followedConnections_)
        disconnect(c);
}

QString ReadinessView::quotedName(const Readiness& readiness) {
    return q(sentences::quotedVolumeNames(readiness.drive()));
}

QString ReadinessView::title(const Readiness& readiness) {
    return quotedName(readiness) + (manyVolumes(readiness) ? " are" : " is") + " still in use";
}

QString ReadinessView::subtitle(const Readiness& readiness) {
    // Cases are tried in order: a writer, then a refusal by the system, then the count of
    // assessments, then the bare "busy" line. Only the first writer is named. Example: no writers,
    // not refused, 3 assessments gives "3 programs have something open on it. Here's what they
    // are." for a one-volume drive.
    const auto writers = readiness.writers();
    if (!writers.empty())
        return Look::shownName(writers.front().holder.details.displayName()) +
               " is saving to it. Quorvel is waiting for it to finish, and won't close anything "
               "while it's saving.";
    // Refused for a reason of the system's own: the note says it, and the holders are not why.
    if (readiness.refused())
        return "The system refused to eject " + pronoun(readiness) + ". The note below says why.";
    // A count of 0 falls through to the "busy" wording below.
    const auto count = readiness.assessments().size();
    if (count == 1)
        return "One program has something open on " + pronoun(readiness) + ". Here's what it is.";
    if (count >= 2)
        return QString::number(count) + " programs have something open on " + pronoun(readiness) +
               ". Here's what they are.";
    const QString busy = QStringLiteral("The system says ") +
                         (manyVolumes(readiness) ? "they're" : "it's") + " busy";
    // A look cut short saw nothing, which is not the same as nothing being there.
    if (readiness.incomplete())
        return busy + ", and Quorvel couldn't finish looking at what's holding " +
               pronoun(readiness) + ".";
    return busy + ", but nothing visible is holding " + pronoun(readiness) + ".";
}

QString ReadinessView::forceMessage(const Readiness& readiness) {
    return q(sentences::forceMessage(readiness.drive(), readiness.nothingWriting()));
}

std::shared_ptr<Readiness> ReadinessView::shown() const {
    // A fixed readiness wins over the model's, and stays shown even after the model is gone.
    if (fixed_)
        return fixed_;
    return model_ ? model_->readiness() : nullptr;
}

void ReadinessView::build() {
    // emptyBox_ and content_ are siblings in this layout; sync shows exactly one of them.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    addEmpty(outer);
    QVBoxLayout* column = addContent(outer);
    addHeader(column);
    addChecklist(column);
    addHolderList(column);
    addNotes(column);
    column->addWidget(new Divider(content_));
    addFooter(column);
    addKeys();
}

void ReadinessView::addEmpty(QVBoxLayout* outer) {
    emptyBox_ = new QWidget(this);
    auto* emptyLayout = new QVBoxLayout(emptyBox_);
    emptyLayout->setContentsMargins(40, 40, 40, 40);
    empty_ = new StyledLabel("Nothing to show.", TextStyle::body, Tint::primary, QFont::Normal,
                             emptyBox_);
    empty_->setObjectName("empty");
    emptyLayout->addWidget(empty_);
    outer->addWidget(emptyBox_);
}

QVBoxLayout* ReadinessView::addContent(QVBoxLayout* outer) {
    content_ = new QWidget(this);
    content_->setObjectName("content");
    // fitList computes heights at this same fixed width, so the two must agree.
    content_->setFixedWidth(width);
    outer->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(16);
    return column;
}

// The drive symbol beside the title and the subtitle.
void ReadinessView::addHeader(QVBoxLayout* column) {
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new SymbolLabel("externaldrive.fill", 30, Tint::secondary, 0, content_), 0,
                      Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    // Title and subtitle start empty; sync fills them from the readiness.
    title_ = new StyledLabel({}, TextStyle::title3, Tint::primary, QFont::DemiBold, content_);
    title_->setObjectName("title");
    title_->setWordWrap(true);
    subtitle_ = new StyledLabel({}, TextStyle::callout, Tint::secondary, QFont::Normal, content_);
    subtitle_->setObjectName("subtitle");
    subtitle_->setWordWrap(true);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    column->addLayout(header);
}

void ReadinessView::addChecklist(QVBoxLayout* column) {
    auto* checks = new QHBoxLayout;
    checks->setSpacing(16);
    pendingCheck_ = new Check(true, "Pending writes saved", TextStyle::callout, content_);
    pendingCheck_->setObjectName("pendingCheck");
    writingCheck_ = new Check(true, "Nothing is writing", TextStyle::callout, content_);
    writingCheck_->setObjectName("writingCheck");
    // The helpers box is hidden by sync when nothing is waiting on a system helper.
    helpers_ = new QWidget(content_);
    auto* helpers = new QHBoxLayout(helpers_);
    helpers->setContentsMargins(0, 0, 0, 0);
    helpers->setSpacing(5);
    helpers->addWidget(
        new SymbolLabel("gearshape", TextStyle::callout, Tint::secondary, 0, helpers_));
    helpersText_ =
        new StyledLabel({}, TextStyle::callout, Tint::secondary, QFont::Normal, helpers_);
    helpersText_->setObjectName("helpers");
    helpers->addWidget(helpersText_);
    checks->addWidget(pendingCheck_);
    checks->addWidget(writingCheck_);
    checks->addWidget(helpers_);
    checks->addStretch(1);
    column->addLayout(checks);
}

// Holder rows in a scroll area as tall as its rows, up to maxListHeight.
void ReadinessView::addHolderList(QVBoxLayout* column) {
    list_ = new QScrollArea(content_);
    list_->setObjectName("holders");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setBackgroundRole(QPalette::Window);
    // The rows take the focus, not the area that scrolls them.
    list_->setFocusPolicy(Qt::NoFocus);
    // rows_ gets no parent here; setWidget below hands it to the scroll area.
    rows_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(8);
    // The stretch stays last: syncRows inserts rows at indexes 0 to n-1, ahead of it, so the rows
    // stay packed at the top.
    rowsLayout_->addStretch(1);
    list_->setWidget(rows_);
    // Layout requests on rows_ (rows added, removed or resized) rerun fitList through eventFilter.
    rows_->installEventFilter(this);
    column->addWidget(list_);
}

// The full access hint and the system's note under the list.
void ReadinessView::addNotes(QVBoxLayout* column) {
    // Hidden or shown by sync: only when the readiness might be hiding holders and the helper
    // state is off.
    hint_ = new FullAccessHint(*model_, FullAccessHint::Layout::details, content_);
    hint_->setObjectName("hint");
    column->addWidget(hint_);

    note_ = new QWidget(content_);
    note_->setObjectName("note");
    auto* note = new QHBoxLayout(note_);
    note->setContentsMargins(0, 0, 0, 0);
    note->setSpacing(6);
    noteText_ = new StyledLabel({}, TextStyle::callout, Tint::secondary, QFont::Normal, note_);
    noteText_->setObjectName("noteText");
    noteText_->setWordWrap(true);
    note->addWidget(new SymbolLabel("info.circle", TextStyle::callout, Tint::secondary, 0, note_),
                    0, Qt::AlignTop);
    note->addWidget(noteText_, 1);
    column->addWidget(note_);
}

// The progress on the left, the actions on the right.
void ReadinessView::addFooter(QVBoxLayout* column) {
    footer_ = new QHBoxLayout;
    auto* footer = footer_;
    footer->setSpacing(10);
    spinner_ = new Spinner(16, content_);
    spinner_->setObjectName("spinner");
    progress_ = new StyledLabel({}, TextStyle::callout, Tint::secondary, QFont::Normal, content_);
    progress_->setObjectName("progress");
    progress_->setWordWrap(true);
    more_ = new MenuButton("More", content_);
    more_->setObjectName("more");
    moreMenu_ = new QMenu(more_);
    more_->setMenu(moreMenu_);
    cancel_ = new QPushButton("Cancel", content_);
    cancel_->setObjectName("cancel");
    // Both buttons have auto-default off so that primary_ alone is the default button; the Return
    // and Enter shortcuts in addKeys call primary as well.
    cancel_->setAutoDefault(false);
    primary_ = new QPushButton(content_);
    primary_->setObjectName("primary");
    primary_->setAutoDefault(false);
    primary_->setDefault(true);
    footer->addWidget(spinner_);
    footer->addWidget(progress_);
    footer->addWidget(more_);
    footer->addStretch(1);
    // The stretch's index: spinner 0, progress 1, more 2, stretch 3, so footerSpace_ is 3.
    // syncFooter moves the free room between this stretch and the progress text.
    footerSpace_ = footer->count() - 1;
    footer->addWidget(cancel_);
    footer->addWidget(primary_);
    column->addLayout(footer);

    connect(cancel_, &QPushButton::clicked, this, &ReadinessView::cancel);
    connect(primary_, &QPushButton::clicked, this, &ReadinessView::primary);
}

// Escape cancels and Return presses the default button while the window is active.
void ReadinessView::addKeys() {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The window-wide context makes the keys work wherever the focus is in the window, the holder
    // rows included; cancel and primary keep their own guards, so keys do nothing while the
    // buttons would be disabled.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &ReadinessView::cancel);
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        enter->setContext(Qt::WindowShortcut);
        connect(enter, &QShortcut::activated, this, &ReadinessView::primary);
    }
}

// Does nothing while the same readiness is still shown. Otherwise it drops the old connections,
// rows and any open confirmation, and, for a non-null readiness, connects its eight change signals
// to sync.
void ReadinessView::follow() {
    const auto readiness = shown();
    if (readiness == followed_)
        return;
    for (auto& c : followedConnections_)
        disconnect(c);
    followedConnections_.clear();
    // Rows belong to one readiness: a new drive starts with new rows.
    for (auto* row : rowWidgets_) {
        rowsLayout_->removeWidget(row);
        // Rows are hidden at once because deleteLater only removes them on a later pass of the
        // event loop.
        row->hide();
        row->deleteLater();
    }
    rowWidgets_.clear();
    followed_ = readiness;
    // A confirmation belongs to the drive it names.
    if (confirmation_)
        confirmation_->reject();
    // With no readiness there is nothing to follow; followed_ is already null.
    if (!readiness)
        return;
    for (auto signal :
         {&Readiness::assessmentsChanged, &Readiness::sawEverythingChanged,
          &Readiness::incompleteChanged, &Readiness::chosenChanged, &Readiness::phaseChanged,
          &Readiness::noteChanged, &Readiness::attemptedChanged, &Readiness::refusedChanged})
        followedConnections_.push_back(
            connect(readiness.get(), signal, this, &ReadinessView::sync));
}

void ReadinessView::restyle() {
    // Only the footer's three controls get the body font here; restyle runs on appearance changes
    // and on the view's own font changes.
    for (auto* control : std::initializer_list<QWidget*>{more_, cancel_, primary_})
        control->setFont(Look::font(TextStyle::body));
}

void ReadinessView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        restyle();
    QWidget::changeEvent(event);
}

bool ReadinessView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == rows_ && event->type() == QEvent::LayoutRequest)
        fitList();
    return QWidget::eventFilter(watched, event);
}

void ReadinessView::sync() {
    // follow runs first so that the connections and rows match the readiness before anything is
    // read from it.
    follow();
    const auto readiness = shown();
    // With no readiness the empty box replaces the content, and a confirmation still open is
    // closed.
    emptyBox_->setVisible(!readiness);
    content_->setVisible(readiness != nullptr);
    if (!readiness) {
        if (confirmation_)
            confirmation_->reject();
        return;
    }
    const Readiness& r = *readiness;
    title_->setText(title(r));
    subtitle_->setText(subtitle(r));

    // A look cut short cannot vouch that nothing writes.
    if (!r.writers().empty())
        writingCheck_->set(false, "Something is writing");
    else if (!r.writerCheckWhole())
        writingCheck_->set(false, "Couldn't check for writing");
    else
        writingCheck_->set(true, "Nothing is writing");
    // One waiting helper reads "1 " plus the singular term, three read "3 " plus the plural term,
    // and none hides the box.
    const auto waiting = r.waiting().size();
    helpers_->setVisible(waiting > 0);
    helpersText_->setText(waiting == 1 ? "1 " + Look::term(PlatformTerms::systemHelper)
                                       : QString::number(waiting) + " " +
                                             Look::term(PlatformTerms::systemHelpers));

    syncRows(r);

    // With the model gone the state counts as unavailable, which keeps the hint hidden.
    const auto state = model_ ? model_->helperState() : AppModel::HelperState::unavailable;
    hint_->setVisible(r.mightBeHiding() && state == AppModel::HelperState::off);

    note_->setVisible(r.note().has_value());
    noteText_->setText(r.note() ? q(*r.note()) : QString());

    syncFooter(r);
    // Runs last, after rows and visibility changed the heights the list must fit around.
    fitList();
}

void ReadinessView::syncRows(const Readiness& r) {
    // Rows are keyed by group id, so a re-scan keeps the rows (and what the user opened in them)
    // of the groups that stay.
    const auto groups = r.groups();
    std::vector<HolderRow*> next;
    next.reserve(groups.size());
    for (const auto& group : groups) {
        auto same = std::find_if(rowWidgets_.begin(), rowWidgets_.end(),
                                 [&](HolderRow* row) { return row->group().id == group.id; });
        if (same != rowWidgets_.end()) {
            (*same)->setGroup(group);
            next.push_back(*same);
            // Erasing a matched row leaves only the rows of vanished groups behind, and a second
            // group with the same id gets a row of its own.
            rowWidgets_.erase(same);
        } else {
            next.push_back(new HolderRow(*model_, group, followed_, rows_));
        }
    }
    for (auto* gone : rowWidgets_) {
        rowsLayout_->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    rowWidgets_ = std::move(next);
    for (size_t i = 0; i < rowWidgets_.size(); ++i) {
        auto* row = rowWidgets_[i];
        // Only rows out of place are moved, which keeps the trailing stretch after them.
        if (rowsLayout_->indexOf(row) != static_cast<int>(i)) {
            rowsLayout_->removeWidget(row);
            rowsLayout_->insertWidget(static_cast<int>(i), row);
        }
        row->show();
    }
    // With no assessments the list is hidden.
    list_->setVisible(!r.assessments().empty());
}

void ReadinessView::setHeightLimit(int limit) {
    // An unchanged limit costs nothing; the default QWIDGETSIZE_MAX means no limit, and fitList
    // then skips the screen fit.
    if (limit == heightLimit_)
        return;
    heightLimit_ = limit;
    fitList();
}

void ReadinessView::fitList() {
    // With no rows the list keeps the height it had.
    if (rowWidgets_.empty())
        return;
    // The rows' width inside the content's padding: 500 - 2 × 20 = 460.
    const int available = width - 2 * padding;
    int height = rows_->heightForWidth(available);
    // heightForWidth gives -1 when the rows' size does not depend on width; the layout's size hint
    // is used instead.
    if (height < 0)
        height = rowsLayout_->sizeHint().height();
    if (height > maxListHeight) {
        // The scroll bar takes room from the rows, which then need more height still.
        height = maxListHeight;
    }
    if (heightLimit_ < QWIDGETSIZE_MAX) {
        // Everything but the list, at the view's fixed width.
        QLayout* column = content_->layout();
        column->activate();
        const int whole = column->hasHeightForWidth() ? column->totalHeightForWidth(width)
                                                      : column->totalSizeHint().height();
        // The list's own current height is taken out of the column's height, leaving what the
        // header, checks, notes and footer need.
        const int others = whole - (list_->isVisibleTo(content_) ? list_->height() : 0);
        // Example: rows needing 600 are capped at 460; with a limit of 700 and 300 for the rest,
        // the list gets min(460, 400) = 400; with a limit of 320 it gets the floor of 60.
        height = std::min(height, std::max(minListHeight, heightLimit_ - others));
    }
    // The list's height is set only when it differs from the result.
    if (list_->height() != height || list_->minimumHeight() != height)
        list_->setFixedHeight(height);
}

void ReadinessView::syncFooter(const Readiness& r) {
    // While working the spinner and progress text show and More hides; the primary button needs
    // both an idle phase and no writers.
    const bool working = r.phase().isWorking();
    const bool quiet = r.writers().empty();
    spinner_->setVisible(working);
    progress_->setVisible(working);
    progress_->setText(working ? q(r.phase().text()) : QString());
    more_->setVisible(!working);
    // While working the progress text takes the free room, wrapping if it must.
    footer_->setStretchFactor(progress_, working ? 1 : 0);
    footer_->setStretch(footerSpace_, working ? 0 : 1);
    // A confirmation whose force eject is no longer offered is closed.
    if (confirmation_ && !r.forceOffered())
        confirmation_->reject();

    // clear deletes the menu's actions, and their connections with them, so rebuilding on each
    // sync adds no duplicates.
    moreMenu_->clear();
    connect(moreMenu_->addAction("Check Again"), &QAction::triggered, this,
            &ReadinessView::checkAgain);
    if (r.forceOffered()) {
        moreMenu_->addSeparator();
        connect(moreMenu_->addAction("Force Eject\u2026"), &QAction::triggered, this,
                &ReadinessView::confirmForce);
    }

    cancel_->setEnabled(!working);
    primary_->setText(buttonText(q(r.primaryTitle())));
    primary_->setEnabled(!working && quiet);
}

void ReadinessView::cancel() {
    const auto r = shown();
    // Does nothing while an action runs, as the disabled Cancel button. The readiness cleared is
    // the model's, even when the view shows a fixed one.
    if (!model_ || !r || r->phase().isWorking())
        return;
    model_->setReadiness(nullptr);
    if (auto* panel = model_->existingPanel())
        panel->orderOut();
    model_->showNextQueued();
}

void ReadinessView::primary() {
    const auto r = shown();
    // The guards match the button's enabled state, plus an open confirmation.
    if (!r || r->phase().isWorking() || !r->writers().empty() || confirmation_)
        return;
    // With no self holders the primary button closes and ejects; otherwise it checks again.
    if (r->selfHolders().empty())
        start(model_.data(), [](AppModel& m) { m.closeAndEject(); });
    else
        start(model_.data(), [](AppModel& m) { m.checkAgain(); });
}

void ReadinessView::checkAgain() {
    const auto r = shown();
    if (!r || r->phase().isWorking())
        return;
    start(model_.data(), [](AppModel& m) { m.checkAgain(); });
}

void ReadinessView::focusDefaultButton() {
    // While working or while something writes, the button is disabled and the focus is left where
    // it is.
    if (primary_->isEnabled())
        primary_->setFocus(Qt::ActiveWindowFocusReason);
}

void ReadinessView::confirmForce() {
    const auto r = shown();
    // At most one confirmation at a time, and only while force eject is offered and nothing is
    // running.
    if (!r || confirmation_ || r->phase().isWorking() || !r->forceOffered())
        return;
    // The sheet is parented to the view's top-level window and deletes itself once closed.
    auto* box = new Sheet("Force eject " + quotedName(*r) + "?", forceMessage(*r), window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* force = box->addButton("Force Eject", Sheet::Role::destructive);
    box->addButton("Cancel", Sheet::Role::cancel, true);
    connect(box, &QDialog::finished, this, [this, box, force] {
        const bool confirmed = box->clickedButton() == force;
        // confirmation_ is cleared before the force eject starts, so the primary button and menu
        // are usable again once the sheet is gone.
        confirmation_ = nullptr;
        if (confirmed)
            start(model_.data(), [](AppModel& m) { m.forceEject(); });
    });
    confirmation_ = box;
    // open shows the sheet window-modal and returns at once; the finished handler carries the
    // answer.
    box->open();
}

} // namespace quorvel::ui
