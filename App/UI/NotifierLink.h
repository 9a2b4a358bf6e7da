#pragma once

#include "App/Desktop/Notifier.h"
#include "App/Model/Notifying.h"

#include <memory>

namespace quorvel::ui {

// Hands the model's notifications to the desktop's notification server. The model and the
// desktop hooks know nothing of each other; the windows' layer, which has both, joins them.
class NotifierLink final : public Notifying {
public:
    explicit NotifierLink(std::unique_ptr<Notifier> notifier = std::make_unique<Notifier>())
        : notifier_(std::move(notifier)) {}

    void setUp() override { notifier_->setUp(); }
    void post(const std::string& title, const std::optional<std::string>& body) override {
        notifier_->post(title, body);
    }

private:
    std::unique_ptr<Notifier> notifier_;
};

} // namespace quorvel::ui
