/*
 * Each factory builds a new, default-constructed Linux implementation and returns it as a shared
 * pointer to its platform interface; nothing is cached, so every call yields a separate object.
 */
#include "Platform/Backends.h"

#include "Platform/LinuxDiskControl.h"
#include "Platform/LinuxDiskSession.h"
#include "Platform/LinuxUdisks.h"
#include "Platform/ProcessInspector.h"
#include "Platform/WindowCloser.h"

namespace quorvel::backends {

std::shared_ptr<DiskSession> diskSession() {
    return std::make_shared<LinuxDiskSession>();
}

std::shared_ptr<DiskControl> diskControl() {
    return std::make_shared<LinuxDiskControl>();
}

std::shared_ptr<ProcessInspecting> processInspector() {
    return std::make_shared<ProcessInspector>();
}

std::shared_ptr<Udisks> udisks() {
    return std::make_shared<LinuxUdisks>();
}

std::shared_ptr<WindowClosing> windowCloser() {
    return std::make_shared<WindowCloser>();
}

} // namespace quorvel::backends
