// quorvel-test-reopen: starts the app's one-per-user hand-over as the app does and says which
// role it got: "primary" then "ready" (and "reopened" for each later start, until it is killed),
// "handedOver" (exit 0) or "failed: <why>" (exit 1).
#include "App/Desktop/ReopenChannel.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quorvel::ReopenChannel channel;
    switch (channel.start()) {
    case quorvel::ReopenChannel::Role::handedOver:
        std::printf("handedOver\n");
        return 0;
    case quorvel::ReopenChannel::Role::failed:
        std::printf("failed: %s\n", qPrintable(channel.error()));
        return 1;
    case quorvel::ReopenChannel::Role::primary:
        break;
    }
    QObject::connect(&channel, &quorvel::ReopenChannel::reopened, [] {
        std::printf("reopened\n");
        std::fflush(stdout);
    });
    std::printf("primary\nready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
