#pragma once

#include "App/Model/AppModel.h"
#include "App/Model/QtMainExecutor.h"
#include "tests/support/ModelFakes.h"

#include <memory>
#include <string>

namespace quorvel::test {

// What the app runs on in the tests of its windows on a real X server: fake drives, ejector and
// holders, the helper on, notifications recorded, the desktop indexer there.
inline AppModel::Services fakeServices(FakeDrives& drives, FakeEjector& ejector,
                                       FakeHolders& holders) {
    AppModel::Services s;
    s.monitor = drives.monitor(std::make_shared<QtMainExecutor>());
    s.ejector = std::shared_ptr<Ejecting>(&ejector, [](Ejecting*) {});
    s.scan = holders.scan();
    s.classify = holders.classify();
    s.log = [](const std::string&) {};
    s.helper.state = [] { return HelperConnection::State::on; };
    s.notifier = std::make_shared<RecordingNotifier>();
    s.indexerInstalled = [] { return true; };
    return s;
}

} // namespace quorvel::test
