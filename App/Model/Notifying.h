#pragma once

#include <optional>
#include <string>

namespace quorvel {

// Desktop notifications as the app model posts them.
class Notifying {
public:
    virtual ~Notifying() = default;
    // Once, when the model is built with notifications: prepares the link to the desktop.
    virtual void setUp() = 0;
    // Without a body only the title is shown. Never blocks; notifications the user did not
    // allow are simply dropped.
    virtual void post(const std::string& title, const std::optional<std::string>& body) = 0;
};

} // namespace quorvel
