#pragma once

#include <memory>

namespace quorvel {

class DiskControl;
class DiskSession;
class ProcessInspecting;
class Udisks;
class WindowClosing;

// This machine's implementation of each platform interface, with its default roots. Every caller
// that wants the real system asks here, so there is one place that picks the Linux back-ends.
namespace backends {

std::shared_ptr<DiskSession> diskSession();
std::shared_ptr<DiskControl> diskControl();
std::shared_ptr<ProcessInspecting> processInspector();
std::shared_ptr<Udisks> udisks();
std::shared_ptr<WindowClosing> windowCloser();

} // namespace backends

} // namespace quorvel
