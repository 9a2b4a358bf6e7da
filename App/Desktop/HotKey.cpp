/*
 * Owns the global key through a backend chosen from the session's environment. It turns the
 * backend's callbacks into the changed signal and a deferred action. Each apply releases any held
 * grab, raises a generation counter and grabs again. A late settled answer counts only if its
 * generation is still current, and both callbacks hold a QPointer, so they do nothing once the
 * object is gone.
 */
#include "App/Desktop/HotKey.h"

#include "App/Desktop/PortalHotKey.h"
#include "App/Desktop/X11HotKey.h"

#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <string_view>

namespace quorvel {

namespace {

// No way to grab a global key in this session.
class NoHotKey : public HotKeyBackend {
public:
    Grab grab(std::function<void()>, std::function<void(bool)>) override { return Grab::refused; }
    void release() override {}
};

bool isSet(const char* value) {
    return value && *value;
}

} // namespace

HotKey& HotKey::shared() {
    // Allocated once and never deleted, so its destructor does not run at exit.
    static HotKey* hotKey = new HotKey(backendForSession());
    return *hotKey;
}

HotKey::HotKey(std::unique_ptr<HotKeyBackend> backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend)) {
    // A null backend is replaced, so backend_ is never null below.
    if (!backend_)
        backend_ = std::make_unique<NoHotKey>();
}

HotKey::~HotKey() {
    if (holding_)
        backend_->release();
}

HotKey::Session HotKey::sessionKind(const char* sessionType, const char* waylandDisplay,
                                    const char* display) {
    // Under Wayland an X11 grab only sees keys while an X11 window has focus: no global key.
    if ((isSet(sessionType) && std::string_view(sessionType) == "wayland") || isSet(waylandDisplay))
        return Session::wayland;
    if (isSet(display))
        return Session::x11;
    return Session::none;
}

std::unique_ptr<HotKeyBackend> HotKey::backendForSession() {
    switch (sessionKind(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"),
                        std::getenv("DISPLAY"))) {
    case Session::x11:
        return std::make_unique<X11HotKey>();
    case Session::wayland:
        return std::make_unique<PortalHotKey>();
    case Session::none:
        break;
    }
    return std::make_unique<NoHotKey>();
}

void HotKey::apply(bool enabled) {
    if (holding_) {
        backend_->release();
        holding_ = false;
    }
    // The counter is raised even when switching off, so an answer to an earlier pending grab is
    // ignored.
    ++generation_;
    registered_ = false;
    attempted_ = enabled;
    if (enabled) {
        const unsigned generation = generation_;
        QPointer<HotKey> self(this);
        const auto grab = backend_->grab(
            [self] {
                if (self)
                    self->pressed();
            },
            [self, generation](bool ok) {
                if (!self || self->generation_ != generation)
                    return;
                self->registered_ = ok;
                emit self->changed();
            });
        // A pending grab counts as held: the destructor releases it, and retryRefused leaves it
        // alone.
        holding_ = grab != HotKeyBackend::Grab::refused;
        registered_ = grab == HotKeyBackend::Grab::registered;
    }
    emit changed();
}

void HotKey::retryRefused() {
    // Only a refused grab is retried. A pending grab that later settles false is still held and is
    // not asked again.
    if (attempted_ && !registered_ && !holding_)
        apply(true);
}

void HotKey::pressed() {
    // Never from inside the backend's event handling: the action may open windows or run long.
    QTimer::singleShot(0, this, [this] {
        if (action_)
            action_();
    });
}

} // namespace quorvel
