#pragma once

#include <memory>

namespace quorvel {

// What the settings window drives when a software-update framework runs the updates.
class UpdateController {
public:
    virtual ~UpdateController() = default;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual void checkForUpdates() = 0;
};

// The hook into a software-update framework. Linux distributions update the programs they ship,
// so this build has no such framework: updates are never configured and no controller exists.
class Updater {
public:
    static Updater& shared();

    static bool configured() { return false; }

    // The running update controller; absent while updates are not configured.
    UpdateController* controller() const { return controller_.get(); }

private:
    Updater() = default;
    std::unique_ptr<UpdateController> controller_;
};

} // namespace quorvel
