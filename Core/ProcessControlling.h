#pragma once

#include "Shared/Holder.h"

#include <cstdint>

namespace quorvel {

// Acting on other processes. Every operation answers false on any refusal or failure; none
// writes the action log. All are blocking (callers run them on a worker thread).
class ProcessControlling {
public:
    virtual ~ProcessControlling() = default;

    // The process with that pid exists and is still the run of that start time.
    virtual bool isAlive(const ProcessDetails& details) const = 0;
    // Sends the signal (directly for the user's own processes, through the helper otherwise).
    virtual bool signal(const ProcessDetails& details, int32_t signal) const = 0;
    // Asks the process's application to quit; true means the request was delivered.
    virtual bool quitApp(const ProcessDetails& details) const = 0;
    // Runs the holder's own "wexel" executable with "server" "stop".
    virtual bool stopWexelServer(const ProcessDetails& details) const = 0;
};

} // namespace quorvel
