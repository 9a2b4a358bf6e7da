#pragma once

// Shared pieces of the settings, onboarding and welcome tests: a private settings folder for
// the whole binary, an app model over hand-made drives (the model tests' fakes) and a hot key
// whose grab the test decides.

#include "App/Desktop/HotKeyBackend.h"
#include "App/Model/AppModel.h"
#include "App/Model/QtMainExecutor.h"
#include "Core/Preferences.h"
#include "Core/VolumeMonitor.h"
#include "tests/support/FakeDiskSession.h"
#include "tests/support/ModelFakes.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::test {

// XDG folders of the whole binary, set before the shared settings are first read.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<TempDir>();
        setenv("XDG_CONFIG_HOME", (root_->path() + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (root_->path() + "/state").c_str(), 1);
    }
    void TearDown() override { root_.reset(); }
    static std::filesystem::path config() { return std::getenv("XDG_CONFIG_HOME"); }
    static std::filesystem::path settingsFile() { return config() / "quorvel" / "settings.json"; }
    // Forgets every setting and the login item.
    static void reset() {
        std::filesystem::remove_all(config());
        std::filesystem::create_directories(config());
    }

private:
    std::unique_ptr<TempDir> root_;
};

inline nlohmann::json storedSettings() {
    std::ifstream in(PrivateHome::settingsFile());
    if (!in)
        return nlohmann::json::object();
    return nlohmann::json::parse(in, nullptr, false);
}

// The helper as the model sees it, with the state the test sets.
struct FakeHelper {
    HelperConnection::State state = HelperConnection::State::off;
    HelperConnection::State afterRegister = HelperConnection::State::on;
    int registrations = 0;

    AppModel::Helper functions() {
        AppModel::Helper helper;
        helper.state = [this] { return state; };
        helper.registerHelper = [this](bool) {
            ++registrations;
            state = afterRegister;
            return std::pair{state, std::optional<std::string>()};
        };
        helper.setSpotlight = [](bool, const std::string&) {
            return std::pair{false, std::string("The helper didn't answer.")};
        };
        return helper;
    }
};

// A model over `session` (none: the machine's real drives) and the fake helper.
inline std::unique_ptr<AppModel> makeModel(FakeHelper& helper,
                                           std::shared_ptr<FakeDiskSession> session = nullptr,
                                           bool indexerInstalled = true) {
    AppModel::Services services;
    if (session)
        services.monitor = VolumeMonitor::create(session, std::make_shared<QtMainExecutor>());
    services.helper = helper.functions();
    services.log = [](const std::string&) {};
    services.indexerInstalled = [indexerInstalled] { return indexerInstalled; };
    return std::make_unique<AppModel>(false, std::move(services));
}

// A global key whose grab answers what the test says.
class ScriptedHotKey : public HotKeyBackend {
public:
    Grab answer = Grab::registered;
    int grabs = 0, releases = 0;
    Grab grab(std::function<void()>, std::function<void(bool)>) override {
        ++grabs;
        return answer;
    }
    void release() override { ++releases; }
};

// The visible label texts under `root`, in widget order.
inline QStringList visibleTexts(const QWidget* root) {
    QStringList texts;
    for (const QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(const_cast<QWidget*>(root)) && !label->text().isEmpty())
            texts << label->text();
    return texts;
}

} // namespace quorvel::test
