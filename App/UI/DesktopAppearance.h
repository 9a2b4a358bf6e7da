#pragma once

#include "App/UI/Look.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <optional>

namespace quorvel::ui {

// The desktop's light/dark preference, read through the desktop portal's settings
// (org.freedesktop.appearance color-scheme: 1 = prefer dark). The read is asynchronous so start-up
// never waits for a portal that is slow or missing; without an answer the preference is absent.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    static constexpr int timeoutMs = 1500;

    explicit DesktopAppearance(QDBusConnection bus, QObject* parent = nullptr);

    // Asks once and listens for changes; `changed` reports each answer.
    void start();
    std::optional<Appearance> current() const { return current_; }

    // The appearance a color-scheme value means; absent for values that are not a preference.
    static std::optional<Appearance> fromColorScheme(const QVariant& value);

signals:
    void changed(quorvel::ui::Appearance appearance);

private slots:
    void onSettingChanged(const QDBusMessage& message);

private:
    void take(const QVariant& value);

    QDBusConnection bus_;
    std::optional<Appearance> current_;
};

} // namespace quorvel::ui
