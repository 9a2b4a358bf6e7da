/*
 * Builds the General settings page as stacked form sections: starting at login, the Eject All hot
 * key, the full-access status and the update controls. Each toggle writes its change at once
 * through the matching shared service (LoginItem, Preferences with HotKey, or the updater's
 * controller). It then redraws its own feedback text from what that service reports. The hot key's
 * subtitle is recomputed after the user toggles it and again whenever the HotKey object signals a
 * change.
 */
#include "App/UI/GeneralSettings.h"

#include "App/Desktop/HotKey.h"
#include "App/Desktop/LoginItem.h"
#include "App/Desktop/Updater.h"
#include "App/Model/AppModel.h"
#include "App/UI/FormSection.h"
#include "App/UI/FullAccessStatus.h"
#include "App/UI/Look.h"
#include "Core/Preferences.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quorvel::ui {

// Delegates to the full constructor with the process-wide HotKey object.
GeneralSettings::GeneralSettings(AppModel& model, QWidget* parent)
    : GeneralSettings(model, HotKey::shared(), parent) {}

GeneralSettings::GeneralSettings(AppModel& model, HotKey& hotKey, QWidget* parent)
    : QWidget(parent), hotKeys_(hotKey) {
    auto* form = new QVBoxLayout(this);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(14);

    auto* startup = new FormSection({}, {}, this);
    startup->addRow(
        FormSection::toggleRow(QStringLiteral("Open Quorvel when you log in"), &atLogin_));
    atLogin_->setObjectName("loginToggle");
    // The switch starts from the system's actual login registration, not from a stored preference.
    atLogin_->setChecked(LoginItem::isEnabled());
    connect(atLogin_, &QCheckBox::toggled, this, &GeneralSettings::loginChanged);
    // The error caption starts empty and hidden; loginChanged fills and shows it only when
    // LoginItem::set returns an error.
    loginErrorLabel_ = FormSection::text({}, TextStyle::caption, Tint::red, true);
    loginErrorLabel_->setObjectName("loginError");
    startup->addRow(loginErrorLabel_);
    loginErrorLabel_->setVisible(false);

    startup->addRow(FormSection::toggleRow("Eject All with " + Look::term(PlatformTerms::hotKey),
                                           &hotKey_, &hotKeyText_));
    hotKey_->setObjectName("hotKeyToggle");
    hotKeyText_->setObjectName("hotKeySubtitle");
    hotKey_->setChecked(Preferences::shared().hotKeyEnabled());
    connect(hotKey_, &QCheckBox::toggled, this, &GeneralSettings::hotKeyChanged);
    // Any change the HotKey object reports redraws the subtitle, not only the user's toggle; this
    // widget is the context object, so the connection ends with it.
    connect(&hotKeys_, &HotKey::changed, this, &GeneralSettings::refreshHotKeyText);
    // Fills the subtitle once now, because no signal has fired yet.
    refreshHotKeyText();
    form->addWidget(startup);

    auto* access = new FormSection({}, {}, this);
    access->addRow(new FullAccessStatus(model));
    form->addWidget(access);

    auto* updates = new FormSection({}, {}, this);
    // Without a controller the section holds only a note. With one, the toggle and button are
    // built, and their lambdas fetch the controller again at each use instead of keeping this
    // pointer.
    if (UpdateController* controller = Updater::shared().controller()) {
        updates->addRow(FormSection::toggleRow(QStringLiteral("Check for updates automatically"),
                                               &autoUpdate_));
        autoUpdate_->setChecked(controller->automaticallyChecksForUpdates());
        connect(autoUpdate_, &QCheckBox::toggled, this, [](bool on) {
            if (UpdateController* c = Updater::shared().controller())
                c->setAutomaticallyChecksForUpdates(on);
        });
        auto* check = new QPushButton(QStringLiteral("Check for Updates Now"));
        connect(check, &QPushButton::clicked, this, [this] {
            // Brings this settings window forward before the check starts.
            activateWindow();
            if (UpdateController* c = Updater::shared().controller())
                c->checkForUpdates();
        });
        updates->addRow(check);
    } else {
        auto* none = FormSection::text(QStringLiteral("Updates aren't set up in this build."),
                                       TextStyle::body, Tint::secondary);
        none->setObjectName("updatesNote");
        updates->addRow(none);
    }
    form->addWidget(updates);
    form->addStretch(1);
}

void GeneralSettings::loginChanged(bool on) {
    // One registration with the user's choice; the switch then shows what the system did.
    loginError_ = LoginItem::set(on);
    {
        // Blocks toggled while correcting the switch; otherwise setChecked would re-enter
        // loginChanged and register again. Example: the user ticks it, registration fails,
        // isEnabled reports false, so the box unticks quietly and the error shows.
        const QSignalBlocker quiet(atLogin_);
        atLogin_->setChecked(LoginItem::isEnabled());
    }
    loginErrorLabel_->setText(loginError_ ? QString::fromStdString(*loginError_) : QString());
    loginErrorLabel_->setVisible(loginError_.has_value());
}

void GeneralSettings::hotKeyChanged(bool on) {
    // Stores the choice first, then asks the hot key object to register or release it, then
    // redraws the subtitle from the result.
    Preferences::shared().setHotKeyEnabled(on);
    hotKeys_.apply(on);
    refreshHotKeyText();
}

QString GeneralSettings::hotKeySubtitle() const {
    const QString key = Look::term(PlatformTerms::hotKey);
    // The warning appears only when the toggle is on, a registration was attempted and it did not
    // succeed. Every other case, including no attempt yet, gets the general text.
    if (hotKey_->isChecked() && hotKeys_.attempted() && !hotKeys_.registered())
        return "Another app is already using " + key + ", so this shortcut can't work right now.";
    return QStringLiteral(
        "Works from any app. Drives that are in use are explained, never forced.");
}

void GeneralSettings::refreshHotKeyText() {
    hotKeyText_->setText(hotKeySubtitle());
}

} // namespace quorvel::ui
