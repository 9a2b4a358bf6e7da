/*
 * Shows the remembered always-close rules as rows of a form section, each with an Ask Me Again
 * button that removes that rule from the preferences. rules_ is a sorted copy taken from
 * Preferences at construction and again after each removal. rebuild turns that copy into rows, or
 * into one explanatory text when it is empty.
 */
#include "App/UI/AppRules.h"

#include "App/UI/FormSection.h"
#include "Core/Preferences.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvel::ui {

namespace {

std::vector<std::string> storedRules() {
    const std::set<std::string> rules = Preferences::shared().alwaysClose();
    return {rules.begin(), rules.end()}; // a std::set is in plain ascending order
}

} // namespace

AppRules::AppRules(QWidget* parent) : QWidget(parent), rules_(storedRules()) {
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    section_ = new FormSection(
        QStringLiteral("Close without asking"),
        QStringLiteral(
            "Rules never apply to anything that's saving: Quorvel always waits for those."),
        this);
    form->addWidget(section_);
    form->addStretch(1);
    rebuild();
}

void AppRules::askAgain(const std::string& rule) {
    Preferences::shared().modifyAlwaysClose(
        [&](std::set<std::string>& rules) { rules.erase(rule); });
    // Reading back from Preferences, rather than erasing from rules_, shows what is actually
    // stored after the change; erasing a rule the set lacks leaves the set unchanged.
    rules_ = storedRules();
    // The button that asked is inside the rows: rebuild once its signal has returned.
    QTimer::singleShot(0, this, [this] { rebuild(); });
}

// Replaces every row; it runs at construction and, deferred, after each removal.
void AppRules::rebuild() {
    section_->clearRows();
    if (rules_.empty()) {
        auto* empty = FormSection::text(
            QStringLiteral("No rules yet. When Quorvel asks about a program (like a coding agent "
                           "or a media player), tick “Close it too” and then “Always close it for "
                           "me” to skip the question next time."),
            TextStyle::body, Tint::secondary);
        empty->setObjectName("noRules");
        section_->addRow(empty);
        return;
    }
    for (const std::string& rule : rules_) {
        auto* button = new QPushButton(QStringLiteral("Ask Me Again"));
        button->setObjectName("askAgain");
        // The lambda captures its own copy of the rule, so the click handler never refers into
        // rules_, which askAgain replaces.
        button->setProperty("rule", QString::fromStdString(rule));
        connect(button, &QPushButton::clicked, this, [this, rule] { askAgain(rule); });
        // The row's title comes from Preferences::ruleTitle, not from the raw stored rule.
        section_->addRow(QString::fromStdString(Preferences::ruleTitle(rule)), button);
    }
}

} // namespace quorvel::ui
