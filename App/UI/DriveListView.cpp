/*
 * Builds the menu window once, top to bottom, and then keeps it current through refresh. Refresh
 * reads the drive list (the fixed one or the monitor's grouped volumes) and rebuilds rows only
 * when that list changed. It updates the visibility of the empty state, Eject All and the
 * full-access box, then calls fitHeight. Model signals and, unless drives are fixed, a monitor
 * observer all lead to refresh; the destructor removes the observer through a weak pointer. Tab
 * moves through tabStops by an override of focusNextPrevChild, and a non-spontaneous show runs
 * appeared.
 */
#include "App/UI/DriveListView.h"

#include "App/Model/AppModel.h"
#include "App/UI/BorderlessButton.h"
#include "App/UI/Divider.h"
#include "App/UI/DriveRow.h"
#include "App/UI/FolderOpener.h"
#include "App/UI/FullAccessHint.h"
#include "App/UI/Look.h"
#include "App/UI/StyledLabel.h"
#include "Core/ActionLog.h"
#include "Core/Preferences.h"
#include "Core/VolumeMonitor.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>
#include <filesystem>

namespace quorvel::ui {

namespace {

// Only the off state shows the full-access invitation; every other state hides the box.
bool invitesFullAccess(HelperConnection::State state) {
    return state == HelperConnection::State::off;
}

} // namespace

// The view keeps a reference, so a given Preferences must outlive the view.
DriveListView::DriveListView(AppModel& model, Overrides overrides, Actions actions,
                             Preferences* preferences, QWidget* parent)
    : QWidget(parent), model_(model), overrides_(std::move(overrides)),
      actions_(std::move(actions)),
      preferences_(preferences ? *preferences : Preferences::shared()) {
    // Runs before connectBottomBar, whose Action Log and Quit handlers call openFolder and quit
    // without checking them for emptiness.
    takeDefaultActions();
    // fitHeight asks the layouts for their height at this same width.
    setFixedWidth(fixedWidth);
    setAttribute(Qt::WA_Hover);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    addTitle(column);
    addEmptyState(column);
    addRows(column);
    addEjectAll(column);
    addFullAccess(column);
    column->addWidget(new Divider);
    addBottomBar(column);
    // Needs the buttons that addBottomBar creates; called earlier, it would connect null pointers.
    connectBottomBar();
    // Hooks up the signals before the first refresh, which builds the rows because built_ is still
    // false.
    followModel();
    refresh();
}

void DriveListView::takeDefaultActions() {
    if (!actions_.openFolder)
        actions_.openFolder = [](const QUrl& url, std::function<void(bool)> done) {
            FolderOpener::open(url.toLocalFile(), std::move(done));
        };
    if (!actions_.quit)
        actions_.quit = [] { QCoreApplication::quit(); };
}

void DriveListView::addTitle(QVBoxLayout* column) {
    auto* title = new StyledLabel(QStringLiteral("Drives"), TextStyle::subheadline, Tint::secondary,
                                  QFont::DemiBold);
    title->setContentsMargins(14, 12, 14, 6);
    column->addWidget(title);
}

void DriveListView::addEmptyState(QVBoxLayout* column) {
    // Shown only when the drive list is empty; refresh shows the rows area in the other case.
    empty_ = new QWidget;
    auto* empty = new QVBoxLayout(empty_);
    empty->setContentsMargins(14, 0, 14, 12);
    empty->setSpacing(4);
    empty->addWidget(new StyledLabel(QStringLiteral("No drives to eject"), TextStyle::body));
    auto* hint = new StyledLabel(QStringLiteral("Plug in a drive and it will show up here."),
                                 TextStyle::callout, Tint::secondary);
    hint->setWordWrap(true);
    empty->addWidget(hint);
    column->addWidget(empty_);
}

void DriveListView::addRows(QVBoxLayout* column) {
    // The rows live in a box inside a scroll area. fitHeight sets the area's height to the box's
    // full height, or less when the window must shrink.
    rowsBox_ = new QWidget;
    rowsLayout_ = new QVBoxLayout(rowsBox_);
    rowsLayout_->setContentsMargins(6, 0, 6, 6);
    rowsLayout_->setSpacing(2);
    rowsArea_ = new QScrollArea;
    rowsArea_->setObjectName(QStringLiteral("driveRows"));
    rowsArea_->setFrameShape(QFrame::NoFrame);
    // The box follows the viewport's width, and with the width fixed there is never anything to
    // scroll sideways.
    rowsArea_->setWidgetResizable(true);
    rowsArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    rowsArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The rows' buttons take the focus, not the area that scrolls them.
    rowsArea_->setFocusPolicy(Qt::NoFocus);
    rowsArea_->setWidget(rowsBox_);
    // Neither the viewport nor the box paints a background, so whatever lies behind the view shows
    // through.
    rowsArea_->viewport()->setAutoFillBackground(false);
    rowsBox_->setAutoFillBackground(false);
    column->addWidget(rowsArea_);
}

void DriveListView::addEjectAll(QVBoxLayout* column) {
    ejectAllBox_ = new QWidget;
    auto* ejectAll = new QHBoxLayout(ejectAllBox_);
    ejectAll->setContentsMargins(14, 0, 14, 9);
    ejectAll_ = new BorderlessButton(QStringLiteral("Eject All"), TextStyle::body);
    ejectAll_->setSymbol(QStringLiteral("eject.circle"));
    ejectAll_->setFillsWidth(true);
    // refresh disables this button while any drive is busy.
    connect(ejectAll_, &BorderlessButton::clicked, this, [this] { model_.ejectAll(false); });
    ejectAll->addWidget(ejectAll_);
    column->addWidget(ejectAllBox_);
}

void DriveListView::addFullAccess(QVBoxLayout* column) {
    fullAccessBox_ = new QWidget;
    auto* fullAccess = new QVBoxLayout(fullAccessBox_);
    fullAccess->setContentsMargins(0, 0, 0, 0);
    fullAccess->setSpacing(0);
    fullAccess->addWidget(new Divider);
    fullAccess_ = new FullAccessHint(model_, FullAccessHint::Layout::menu);
    fullAccess->addWidget(fullAccess_);
    column->addWidget(fullAccessBox_);
}

// Settings and Action Log on the left, Quit on the right, and the action log's note below.
void DriveListView::addBottomBar(QVBoxLayout* column) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(14, 9, 14, 9);
    bar->setSpacing(14);
    settings_ = new BorderlessButton(QStringLiteral("Settings…"), TextStyle::callout);
    settings_->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    actionLog_ = new BorderlessButton(QStringLiteral("Action Log"), TextStyle::callout);
    quit_ = new BorderlessButton(QStringLiteral("Quit Quorvel"), TextStyle::callout);
    quit_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    bar->addWidget(settings_, 0, Qt::AlignVCenter);
    bar->addWidget(actionLog_, 0, Qt::AlignVCenter);
    bar->addStretch(1);
    bar->addWidget(quit_, 0, Qt::AlignVCenter);
    column->addLayout(bar);
    // Starts hidden and empty; it is filled only when openFolder reports failure, and hideEvent
    // hides it again.
    logNote_ = new StyledLabel(QString(), TextStyle::caption, Tint::secondary);
    logNote_->setObjectName(QStringLiteral("actionLogNote"));
    logNote_->setWordWrap(true);
    logNote_->setContentsMargins(14, 0, 14, 9);
    logNote_->hide();
    column->addWidget(logNote_);
}

void DriveListView::connectBottomBar() {
    connect(settings_, &BorderlessButton::clicked, this, [this] {
        if (actions_.openSettings)
            actions_.openSettings();
    });
    connect(actionLog_, &BorderlessButton::clicked, this, [this] {
        // Nothing logged yet means no folder: nothing opens and nothing is reported (a file
        // manager asked for a missing folder would show an error of its own).
        const auto folder = ActionLog::shared().path().parent_path();
        // This overload reports errors instead of throwing; on an error is_directory returns
        // false, so an unreadable folder counts as absent.
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error))
            return;
        const QString path = QString::fromStdString(folder.string());
        // The folder opener answers later through a callback; the guarded pointer turns null if
        // the view is destroyed first, and the callback then does nothing.
        QPointer<DriveListView> self(this);
        // A true answer needs nothing more. A false one shows the note with the path, and
        // fitHeight grows the window so the note fits.
        actions_.openFolder(QUrl::fromLocalFile(path), [self, path](bool opened) {
            if (!self || opened)
                return;
            self->logNote_->setText(
                QStringLiteral("No program on this computer opens folders. The action log is in ") +
                path + QStringLiteral("."));
            self->logNote_->show();
            self->fitHeight();
        });
    });
    connect(quit_, &BorderlessButton::clicked, this, [this] { actions_.quit(); });
}

// The model's changes and, unless the drives are fixed, the monitor's redraw the window.
void DriveListView::followModel() {
    // Each of these model signals leads to a full refresh; refresh rebuilds rows only if the drive
    // list differs.
    connect(&model_, &AppModel::busyChanged, this, [this] { refresh(); });
    connect(&model_, &AppModel::readinessChanged, this, [this] { refresh(); });
    connect(&model_, &AppModel::helperStateChanged, this, [this] { refresh(); });
    // With fixed drives the monitor is never observed, observer_ stays -1 and the destructor
    // removes nothing.
    if (!overrides_.drives) {
        // Requires the monitor to be owned by a shared_ptr. Only a weak pointer is kept, so the
        // view does not keep the monitor alive.
        auto monitor = model_.monitor().shared_from_this();
        monitor_ = monitor;
        // The list passed in is ignored; refresh reads the volumes again through drives().
        observer_ = monitor->addObserver([this](const std::vector<Volume>&) { refresh(); });
    }
}

DriveListView::~DriveListView() {
    // If the monitor is already gone, or no observer was added, nothing is removed.
    if (auto monitor = monitor_.lock(); monitor && observer_ >= 0)
        monitor->removeObserver(observer_);
}

std::vector<Drive> DriveListView::drives() const {
    if (overrides_.drives)
        return *overrides_.drives;
    return Drive::group(model_.monitor().volumes());
}

HelperConnection::State DriveListView::helperState() const {
    return overrides_.helperState ? *overrides_.helperState : model_.helperState();
}

DriveRow* DriveListView::row(const std::string& driveID) const {
    auto it = rows_.find(driveID);
    // nullptr for an id with no row.
    return it == rows_.end() ? nullptr : it->second;
}

// Rows in layout order, which is the order of drives(). rows_ is ordered by id instead, and layout
// items that are not rows are skipped.
std::vector<DriveRow*> DriveListView::rows() const {
    std::vector<DriveRow*> out;
    for (int i = 0; i < rowsLayout_->count(); ++i)
        if (auto* r = qobject_cast<DriveRow*>(rowsLayout_->itemAt(i)->widget()))
            out.push_back(r);
    return out;
}

// Kept rows are taken out of the layout and then added back in the order of the new list, so the
// layout always follows drives(). For example, rows A, B with new list B, C: A is deleted, B is
// moved to the top and C is created below it.
void DriveListView::rebuildRows(const std::vector<Drive>& drives) {
    // Rows are keyed by drive id; a drive whose volumes changed gets a new row.
    std::map<std::string, DriveRow*> kept;
    for (auto& [id, r] : rows_) {
        // Drive equality decides whether a row stays, so a row whose id matches but whose content
        // differs is replaced.
        const bool stays = std::any_of(drives.begin(), drives.end(),
                                       [r = r](const Drive& d) { return d == r->drive(); });
        if (stays) {
            kept[id] = r;
            rowsLayout_->removeWidget(r);
        } else {
            delete r;
        }
    }
    rows_ = std::move(kept);
    for (const auto& d : drives) {
        // operator[] inserts a null entry for an unseen id, which the next lines fill with a new
        // row.
        DriveRow* r = rows_[d.id];
        if (!r) {
            r = new DriveRow(model_, d, rowsBox_);
            rows_[d.id] = r;
        }
        rowsLayout_->addWidget(r);
        // At once, not on the next turn: a row still hidden would count for no height when
        // the window fits itself to its rows just below.
        r->show();
    }
}

QList<QWidget*> DriveListView::tabStops() const {
    // Parts in reading order: rows first, in layout order, then the fixed controls.
    QList<QWidget*> parts;
    for (DriveRow* r : rows())
        parts.append(r);
    parts << ejectAll_ << fullAccess_ << settings_ << actionLog_ << quit_;
    QList<QWidget*> stops;
    for (QWidget* part : parts) {
        QList<QWidget*> inside{part};
        // Each part counts with all its descendants, so a focusable child of a part (the
        // full-access hint's button, for one) becomes a stop.
        inside += part->findChildren<QWidget*>();
        for (QWidget* w : inside)
            if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(this))
                stops.append(w);
    }
    return stops;
}

bool DriveListView::focusNextPrevChild(bool next) {
    // Tab follows the reading order, from the view itself too, which holds the focus when the
    // popup opens: rows made later would otherwise come last, and the focus chain of this Qt
    // cannot always be rearranged.
    const QList<QWidget*> stops = tabStops();
    if (stops.isEmpty())
        return QWidget::focusNextPrevChild(next);
    // A focus outside the stops, such as the view itself, gives -1 here.
    const qsizetype at = stops.indexOf(QApplication::focusWidget());
    const qsizetype count = stops.size();
    // Wraps at both ends; for example, with 5 stops: from 4 forward gives (4+1)%5 = 0, from 0 back
    // gives (0+4)%5 = 4, and from outside the list forward gives 0, back gives 4.
    const qsizetype to = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    QWidget* target = stops[to];
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // Scrolls only when the target is a row's control inside the scroll area.
    if (rowsArea_->isAncestorOf(target))
        rowsArea_->ensureWidgetVisible(target);
    return true;
}

void DriveListView::refresh() {
    const auto list = drives();
    // built_ forces the first build even when the list is empty and equals the empty shown_. Later
    // refreshes rebuild only when the list compares unequal.
    if (!built_ || list != shown_) {
        rebuildRows(list);
        shown_ = list;
        built_ = true;
    }
    // Runs even without a rebuild, because the busy set and the details window's drive change
    // while the list stays the same.
    for (auto& [id, r] : rows_)
        r->refresh();
    empty_->setVisible(list.empty());
    rowsArea_->setVisible(!list.empty());

    // Eject All appears only for two or more drives.
    ejectAllBox_->setVisible(list.size() >= 2);
    // Disabled while any ejection is in progress.
    ejectAll_->setEnabled(model_.busy().empty());
    // Read each time the row is drawn: settings may have changed it.
    ejectAll_->setTrailingText(preferences_.hotKeyEnabled() ? Look::term(PlatformTerms::hotKey)
                                                            : QString());

    const auto state = helperState();
    fullAccessBox_->setVisible(invitesFullAccess(state));
    // Runs after the visibility changes, so the heights count only the parts now shown.
    fitHeight();
}

// Worked example: the rows need 200, the whole view 360, and 300 is available. The view is 60
// over, so the rows area gets max(oneRow, 140), and fitted_ is measured again as about 300. With
// 100 available the subtraction goes negative, the area keeps one row's height, and the view stays
// taller than the available height.
void DriveListView::fitHeight() {
    const auto total = [this] {
        // Invalidate and activate recompute the layout with the current visibility and the area's
        // new fixed height before it is measured.
        layout()->invalidate();
        layout()->activate();
        return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(fixedWidth)
                                             : layout()->totalSizeHint().height();
    };
    // First everything at full height, then the rows give up what does not fit.
    rowsLayout_->invalidate();
    rowsLayout_->activate();
    const int rowsHeight = rowsLayout_->hasHeightForWidth()
                               ? rowsLayout_->totalHeightForWidth(fixedWidth)
                               : rowsLayout_->totalSizeHint().height();
    // Fixed first to the rows' full height, so natural_ is the unscrolled height that
    // naturalHeight reports.
    rowsArea_->setFixedHeight(rowsHeight);
    natural_ = total();
    fitted_ = natural_;
    // available_ of 0 means no limit has been set. With the rows area hidden (the empty state)
    // there is nothing that could scroll.
    if (available_ > 0 && natural_ > available_ && rowsArea_->isVisibleTo(this)) {
        // At least one row stays in view, however little room there is.
        const int oneRow = rows_.empty() ? 0 : rows_.begin()->second->sizeHint().height();
        rowsArea_->setFixedHeight(std::max(oneRow, rowsHeight - (natural_ - available_)));
        fitted_ = total();
    }
    // updateGeometry tells the parent that sizeHint, which returns fitted_, has changed.
    setFixedHeight(fitted_);
    updateGeometry();
}

void DriveListView::setAvailableHeight(int height) {
    // The same height again does not lay the view out a second time.
    if (height == available_)
        return;
    available_ = height;
    fitHeight();
}

QSize DriveListView::sizeHint() const {
    return {fixedWidth, fitted_};
}

void DriveListView::appeared() {
    if (actions_.closeWelcome)
        actions_.closeWelcome();
    if (!overrides_.helperState)
        model_.refreshHelperState(); // writes only a different state
    // Refreshes even when the helper state did not change, so the list is current on every
    // opening.
    refresh();
}

void DriveListView::hideEvent(QHideEvent* event) {
    // The note answers one press; the next opening starts without it.
    if (!logNote_->isHidden()) {
        logNote_->hide();
        fitHeight();
    }
    QWidget::hideEvent(event);
}

void DriveListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system rather than from a show() call, and do not
    // count as the view appearing.
    if (!event->spontaneous())
        appeared();
}

} // namespace quorvel::ui
