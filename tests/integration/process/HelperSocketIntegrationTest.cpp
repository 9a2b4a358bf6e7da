/*
 * Tests the helper protocol's framing and connection calls on real Unix stream sockets, run as
 * root. They cover round trips, giving up on silence, cut-off or oversized frames, writing to a
 * closed or stalled peer, and connecting by path. Peer identity and policy checks are read from
 * the accepted socket. A last test checks that the helper binary, started with no thread to spare,
 * exits with an explanation. Pair gives each case two connected ends owned by UniqueFd, so
 * resetting one end closes it.
 */
#include "Shared/HelperPolicy.h"
#include "Shared/HelperProtocol.h"
#include "Shared/UniqueFd.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quorvel {
namespace {

namespace P = HelperProtocol;
using namespace std::string_literals;

// Both ends are close-on-exec. A failed socketpair is recorded as a test failure, but construction
// still goes on.
struct Pair {
    UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(HelperSocketLive, AFrameRoundTripsOverARealSocket) {
    QUORVEL_REQUIRE_ROOT();
    Pair pair;
    const std::string request =
        P::encodeRequest(TerminateRequest{42, 1'700'000'000'000'000, 15, {"/media/USB"}, 0});
    ASSERT_TRUE(P::writeFrame(pair.a.get(), request, 5));
    // The limit caps the announced frame size. The last argument is the time limit in seconds, as
    // the 0.3 used below shows.
    auto got = P::readFrame(pair.b.get(), P::maxRequestBytes, 5);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, request);

    // A reply larger than the socket buffer needs the reader and the writer at once.
    const std::string output(8 << 20, 'n');
    std::thread writer([&] {
        EXPECT_TRUE(P::writeFrame(pair.b.get(), P::encodeReply(ScanReply{output, {}}), 20));
    });
    auto reply = P::readFrame(pair.a.get(), P::maxReplyBytes, 20);
    // Joined before any ASSERT, since an early return would destroy a joinable thread and end the
    // program.
    writer.join();
    ASSERT_TRUE(reply) << reply.error().message();
    auto decoded = P::decodeScanReply(*reply);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value->output, output);
}

TEST(HelperSocketLive, ReadingGivesUpOnSilenceAndOnBadFrames) {
    QUORVEL_REQUIRE_ROOT();
    {
        Pair pair; // nothing is ever written
        auto got = P::readFrame(pair.b.get(), P::maxRequestBytes, 0.3);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, std::errc::timed_out);
    }
    {
        Pair pair; // a header and half a body, then silence
        // Eight bytes are written: the four-byte header and the four bytes of "half". The reader
        // keeps waiting for the rest of the body until its 0.3 s limit passes.
        ASSERT_EQ(::write(pair.a.get(), "\0\0\0\x10half"s.data(), 8), 8);
        auto got = P::readFrame(pair.b.get(), P::maxRequestBytes, 0.3);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, std::errc::timed_out);
    }
    {
        Pair pair; // the writer goes away mid-frame
        ASSERT_EQ(::write(pair.a.get(), "\0\0\0\x10half"s.data(), 8), 8);
        // Closing the writing end makes the reader hit end of file mid-body. That must be reported
        // as a closed peer, not as a timeout.
        pair.a.reset();
        auto got = P::readFrame(pair.b.get(), P::maxRequestBytes, 5);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().code, std::errc::timed_out);
        EXPECT_NE(got.error().message().find("closed"), std::string::npos) << got.error().message();
    }
    {
        Pair pair; // announces more than the limit: refused before reading the body
        // Only the header is sent, so a reader that went on to read the body would time out. An
        // error other than a timeout shows the refusal came from the header alone.
        ASSERT_EQ(::write(pair.a.get(), "\x7f\xff\xff\xff", 4), 4);
        auto got = P::readFrame(pair.b.get(), P::maxRequestBytes, 5);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().code, std::errc::timed_out);
        EXPECT_NE(got.error().message().find("larger than the limit"), std::string::npos)
            << got.error().message();
    }
}

TEST(HelperSocketLive, WritingToAClosedPeerFailsWithoutASignal) {
    QUORVEL_REQUIRE_ROOT();
    Pair pair;
    pair.b.reset();
    auto result = P::writeFrame(pair.a.get(), "{}", 1); // SIGPIPE would end the test program
    ASSERT_FALSE(result);
    // The failure comes back as broken_pipe, and the test process keeps running.
    EXPECT_EQ(result.error().code, std::errc::broken_pipe);
}

TEST(HelperSocketLive, WritingGivesUpWhenTheReaderNeverReads) {
    QUORVEL_REQUIRE_ROOT();
    Pair pair;
    // Nobody reads the 32 MiB, so the socket buffer fills and the writer must stop at its 0.3 s
    // limit.
    auto result = P::writeFrame(pair.a.get(), std::string(32 << 20, 'x'), 0.3);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::errc::timed_out);
}

TEST(HelperSocketLive, ConnectToAPathAndReadThePeer) {
    QUORVEL_REQUIRE_ROOT();
    test::TempDir dir;
    const std::string path = dir.path() + "/helper.sock";
    const auto nobody = P::connectTo(path, 1);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().code, std::errc::no_such_file_or_directory);
    EXPECT_NE(nobody.error().message().find(path), std::string::npos);
    // 200 characters do not fit in sockaddr_un's path field, so the path is refused as
    // invalid_argument.
    const auto tooLong = P::connectTo(std::string(200, 'x'), 1);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().code, std::errc::invalid_argument);

    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most size minus one characters are copied, so the zeroed address keeps a terminating
    // null.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    const auto connected = P::connectTo(path, 5);
    ASSERT_TRUE(connected) << connected.error().message();
    const UniqueFd client(*connected);
    const UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server);

    ASSERT_TRUE(P::writeFrame(client.get(), P::encodeRequest(VersionRequest{}), 5));
    auto request = P::readFrame(server.get(), P::maxRequestBytes, 5);
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<VersionRequest>(*P::decodeRequest(*request).value));

    // Both ends see this very program, running as root.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Both ends belong to this process, so each end's peer is this same program.
    for (int fd : {server.get(), client.get()}) {
        auto peer = HelperPolicy::peerFacts(fd);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->pid, getpid());
        EXPECT_EQ(peer->uid, 0u);
        EXPECT_EQ(peer->exePath, self);
        ASSERT_TRUE(peer->exeOwnerUid);
        // checkHelper's verdict must match the executable being root-owned with no group or other
        // write bit.
        EXPECT_EQ(HelperPolicy::checkHelper(*peer, self).ok,
                  *peer->exeOwnerUid == 0 && (*peer->exeMode & 022) == 0);
        // This test program is not the installed app, so the caller check must refuse it.
        EXPECT_FALSE(HelperPolicy::checkCaller(*peer, HelperPolicy::installedAppPath()).ok);
    }
}

// A machine out of threads as the helper starts: it cannot listen, says why and ends with a
// failure, instead of being aborted.
TEST(HelperSocketLive, AHelperWithoutAThreadToListenOnSaysWhyAndFails) {
    QUORVEL_REQUIRE_ROOT();
    GTEST_FLAG_SET(death_test_style, "fast"); // the child uses this test's folder
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0); // the helper runs as nobody there
    const std::string helper = test::binDir() + "/QuorvelHelper";
    const std::string socket = dir.path() + "/helper.sock", log = dir.path() + "/helper.log";
    const auto withoutThreads = [&] {
        // Exit codes 100 (threads could not be forbidden) and 101 (exec failed) differ from the
        // expected 1, so either case fails the death test.
        if (!test::forbidThreads())
            ::_exit(100);
        ::execl(helper.c_str(), helper.c_str(), "--listen", socket.c_str(), "--log", log.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(101);
    };
    // The child must exit with code 1, and its standard error must match the cannot-serve message.
    EXPECT_EXIT(withoutThreads(), ::testing::ExitedWithCode(1), "QuorvelHelper: cannot serve: .+");
}

} // namespace
} // namespace quorvel
