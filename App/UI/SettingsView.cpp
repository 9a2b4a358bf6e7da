/*
 * Builds the settings window's content: a fixed-size widget holding a tab widget with General,
 * Drives and Apps forms, each wrapped in a scroll area. The Tab enum's values map straight to tab
 * indexes 0 to 2, in the order the tabs are added, which selection and setSelection rely on. The
 * tab icons are redrawn whenever the appearance changes.
 */
#include "App/UI/SettingsView.h"

#include "App/UI/AppRules.h"
#include "App/UI/DriveSettings.h"
#include "App/UI/GeneralSettings.h"
#include "App/UI/Look.h"

#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quorvel::ui {

namespace {

// A tab's form scrolls when it is taller than the fixed window (many drives or rules).
QWidget* scrolling(QWidget* content) {
    // The area has no parent here; addTab takes it into the tab widget.
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    // The controls take the focus, not the area that scrolls them.
    area->setFocusPolicy(Qt::NoFocus);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content->setContentsMargins(12, 12, 12, 12);
    area->setWidget(content);
    // Neither viewport nor form paints its own background, so the tab page's background shows
    // through.
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return area;
}

} // namespace

SettingsView::SettingsView(AppModel& model, Tab selection, QWidget* parent) : QWidget(parent) {
    setFixedSize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(inset, inset, inset, inset);
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(false);
    // Measured once, and captured by the redraw lambda, so icons keep this size across appearance
    // changes.
    const int iconSize = Look::pixelSize(TextStyle::body);
    tabs_->addTab(scrolling(new GeneralSettings(model)),
                  Look::symbol("gearshape", Tint::primary, iconSize), QStringLiteral("General"));
    tabs_->addTab(scrolling(new DriveSettings(model)),
                  Look::symbol("externaldrive", Tint::primary, iconSize), QStringLiteral("Drives"));
    tabs_->addTab(scrolling(new AppRules),
                  Look::symbol("app.badge.checkmark", Tint::primary, iconSize),
                  QStringLiteral("Apps"));
    layout->addWidget(tabs_);
    setSelection(selection);
    connect(Look::instance(), &Look::appearanceChanged, this, [this, iconSize] {
        // Must follow the order of the addTab calls above, which sets each tab's index.
        const char* symbols[] = {"gearshape", "externaldrive", "app.badge.checkmark"};
        for (int i = 0; i < 3; ++i)
            tabs_->setTabIcon(i, Look::symbol(symbols[i], Tint::primary, iconSize));
    });
}

SettingsView::Tab SettingsView::selection() const {
    // With the three tabs always added, the index is 0, 1 or 2, matching general, drives and apps.
    return static_cast<Tab>(tabs_->currentIndex());
}

void SettingsView::setSelection(Tab tab) {
    tabs_->setCurrentIndex(static_cast<int>(tab));
}

} // namespace quorvel::ui
