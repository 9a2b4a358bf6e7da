#pragma once

#include "App/Desktop/HotKeyBackend.h"

#include <QObject>
#include <functional>
#include <memory>

namespace quorvel {

// The global Eject All key, Ctrl+Alt+E. One shared object lives for the whole process; the app
// points its action at Eject All and the settings window switches it on and off.
class HotKey : public QObject {
    Q_OBJECT
public:
    // The backend for this session: X11 grab, desktop portal on Wayland, or none.
    static HotKey& shared();
    explicit HotKey(std::unique_ptr<HotKeyBackend> backend, QObject* parent = nullptr);
    ~HotKey() override;

    // What a press runs, on the next turn of the event loop; nothing while unset.
    void setAction(std::function<void()> action) { action_ = std::move(action); }

    // The last apply() registered the key and it fires. On Wayland the portal answers later:
    // registered turns true then, and changed() is emitted.
    bool registered() const { return registered_; }
    // The last apply() was asked to switch the key on.
    bool attempted() const { return attempted_; }

    // Releases the key if held, then registers it again when `enabled`.
    void apply(bool enabled);
    // Asks again for a key that was refused (another program held it then), so that it works
    // once that program let go; does nothing while the key is held, pending or switched off.
    void retryRefused();

    // Which backend fits the session described by these environment values.
    enum class Session { x11, wayland, none };
    static Session sessionKind(const char* sessionType, const char* waylandDisplay,
                               const char* display);
    static std::unique_ptr<HotKeyBackend> backendForSession();

signals:
    // registered() or attempted() changed.
    void changed();

private:
    void pressed();

    std::unique_ptr<HotKeyBackend> backend_;
    std::function<void()> action_;
    bool registered_ = false;
    bool attempted_ = false;
    bool holding_ = false;
    unsigned generation_ = 0;
};

} // namespace quorvel
