#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

namespace P = HelperProtocol;
using namespace std::string_literals;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Pair {
    Fd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.fd = fds[0];
        b.fd = fds[1];
    }
};

TEST(HelperSocketLive, AFrameRoundTripsOverARealSocket) {
    QUORVEL_REQUIRE_ROOT();
    Pair pair;
    const std::string request =
        P::encodeRequest(TerminateRequest{42, 1'700'000'000'000'000, 15, {"/media/USB"}, 0});
    ASSERT_TRUE(P::writeFrame(pair.a.fd, request, 5).ok);
    auto got = P::readFrame(pair.b.fd, P::maxRequestBytes, 5);
    ASSERT_TRUE(got.body) << got.error;
    EXPECT_EQ(*got.body, request);

    // A reply larger than the socket buffer needs the reader and the writer at once.
    const std::string output(8 << 20, 'n');
    std::thread writer([&] {
        EXPECT_TRUE(P::writeFrame(pair.b.fd, P::encodeReply(ScanReply{output, {}}), 20).ok);
    });
    auto reply = P::readFrame(pair.a.fd, P::maxReplyBytes, 20);
    writer.join();
    ASSERT_TRUE(reply.body) << reply.error;
    auto decoded = P::decodeScanReply(*reply.body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value->output, output);
}

TEST(HelperSocketLive, ReadingGivesUpOnSilenceAndOnBadFrames) {
    QUORVEL_REQUIRE_ROOT();
    {
        Pair pair; // nothing is ever written
        auto got = P::readFrame(pair.b.fd, P::maxRequestBytes, 0.3);
        EXPECT_FALSE(got.body);
        EXPECT_TRUE(got.timedOut);
    }
    {
        Pair pair; // a header and half a body, then silence
        ASSERT_EQ(::write(pair.a.fd, "\0\0\0\x10half"s.data(), 8), 8);
        auto got = P::readFrame(pair.b.fd, P::maxRequestBytes, 0.3);
        EXPECT_FALSE(got.body);
        EXPECT_TRUE(got.timedOut);
    }
    {
        Pair pair; // the writer goes away mid-frame
        ASSERT_EQ(::write(pair.a.fd, "\0\0\0\x10half"s.data(), 8), 8);
        ::close(pair.a.fd);
        pair.a.fd = -1;
        auto got = P::readFrame(pair.b.fd, P::maxRequestBytes, 5);
        EXPECT_FALSE(got.body);
        EXPECT_FALSE(got.timedOut);
        EXPECT_NE(got.error.find("closed"), std::string::npos) << got.error;
    }
    {
        Pair pair; // announces more than the limit: refused before reading the body
        ASSERT_EQ(::write(pair.a.fd, "\x7f\xff\xff\xff", 4), 4);
        auto got = P::readFrame(pair.b.fd, P::maxRequestBytes, 5);
        EXPECT_FALSE(got.body);
        EXPECT_FALSE(got.timedOut);
        EXPECT_NE(got.error.find("larger than the limit"), std::string::npos) << got.error;
    }
}

TEST(HelperSocketLive, WritingToAClosedPeerFailsWithoutASignal) {
    QUORVEL_REQUIRE_ROOT();
    Pair pair;
    ::close(pair.b.fd);
    pair.b.fd = -1;
    auto result = P::writeFrame(pair.a.fd, "{}", 1); // SIGPIPE would end the test program
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
}

TEST(HelperSocketLive, WritingGivesUpWhenTheReaderNeverReads) {
    QUORVEL_REQUIRE_ROOT();
    Pair pair;
    auto result = P::writeFrame(pair.a.fd, std::string(32 << 20, 'x'), 0.3);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.timedOut);
}

TEST(HelperSocketLive, ConnectToAPathAndReadThePeer) {
    QUORVEL_REQUIRE_ROOT();
    test::TempDir dir;
    const std::string path = dir.path() + "/helper.sock";
    std::string error;
    EXPECT_EQ(P::connectTo(path, 1, &error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(P::connectTo(std::string(200, 'x'), 1, &error), -1);

    Fd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);

    Fd client{P::connectTo(path, 5, &error)};
    ASSERT_GE(client.fd, 0) << error;
    Fd server{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(server.fd, 0);

    ASSERT_TRUE(P::writeFrame(client.fd, P::encodeRequest(VersionRequest{}), 5).ok);
    auto request = P::readFrame(server.fd, P::maxRequestBytes, 5);
    ASSERT_TRUE(request.body);
    EXPECT_TRUE(std::holds_alternative<VersionRequest>(*P::decodeRequest(*request.body).value));

    // Both ends see this very program, running as root.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int fd : {server.fd, client.fd}) {
        auto peer = HelperPolicy::peerFacts(fd);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->pid, getpid());
        EXPECT_EQ(peer->uid, 0u);
        EXPECT_EQ(peer->exePath, self);
        ASSERT_TRUE(peer->exeOwnerUid);
        EXPECT_EQ(HelperPolicy::checkHelper(*peer, self).ok,
                  *peer->exeOwnerUid == 0 && (*peer->exeMode & 022) == 0);
        EXPECT_FALSE(HelperPolicy::checkCaller(*peer, HelperPolicy::installedAppPath()).ok);
    }
}

} // namespace
} // namespace quorvel
