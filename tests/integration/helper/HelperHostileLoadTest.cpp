// Ordinary local users against the real helper: floods that would starve another user or fill
// its memory or its log, a drive mounted for one user that another owns or that root bound into
// another's folder, a request sent before the caller becomes the real app, a helper impostor
// under another user, repeated keys on the wire, looks at a drive that lsof did not finish, a
// process whose number is reused while it is checked, and a path that is no UTF-8.
#include "Shared/HelperProtocol.h"
#include "Shared/ProcessFacts.h"
#include "Shared/Text.h"
#include "Shared/UniqueFd.h"
#include "tests/integration/helper/HelperFixture.h"
#include "tests/integration/helper/StuckFuse.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace quorvel {
namespace {

// One byte with room beside it for one descriptor, as SCM_RIGHTS carries it over a socket.
struct FdMessage {
    FdMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

using Clock = std::chrono::steady_clock;

// A mount made for the test (a bind), removed with its folder at the end.
class BindMount {
public:
    BindMount(const std::string& from, std::string to) : to_(std::move(to)) {
        fs::create_directories(to_);
        made_ = test::run({"/bin/mount", "--bind", from, to_}) == 0;
    }
    ~BindMount() {
        if (made_)
            test::run({"/bin/umount", to_});
        ::rmdir(to_.c_str());
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool made() const { return made_; }

private:
    std::string to_;
    bool made_ = false;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A folder path of about `length` bytes below `root`, made, and owned by `uid`.
std::string deepFolder(const std::string& root, size_t length, uid_t uid) {
    std::string path = root;
    while (path.size() + 1 < length) {
        path += "/" + std::string(std::min<size_t>(200, length - path.size() - 1), 'd');
        fs::create_directory(path);
        EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    }
    return path;
}

// A file at the end of a long path, owned by `uid`: every descriptor of it costs a scan's answer
// that many bytes.
std::string longNamedFile(const std::string& root, size_t length, uid_t uid) {
    const std::string file = deepFolder(root, length - 10, uid) + "/held.txt";
    std::ofstream(file) << "held\n";
    EXPECT_EQ(::chown(file.c_str(), uid, uid), 0);
    return file;
}

class HelperHostileLoadTest : public HelperAttackTest {
protected:
    // The client in the background as `user`, with the helper's socket in its environment.
    std::unique_ptr<HeldProcess> clientAs(const TestUser& user, std::vector<std::string> args) {
        test::ScopedEnv socketVariable("QUORVEL_HELPER_SOCKET", socket);
        test::ScopedEnv helperVariable("QUORVEL_HELPER_PATH", helperProgram);
        HeldProcess::Options o;
        o.program = client;
        o.args = std::move(args);
        o.uid = user.uid();
        std::string why;
        auto p = HeldProcess::spawn(o, &why);
        EXPECT_TRUE(p) << why;
        return p;
    }
    nlohmann::json answerAs(const TestUser& user, std::vector<std::string> args) {
        args.insert(args.begin(), client);
        const Ran ran = runAs(user.uid(), args, clientEnv());
        if (ran.status != 0)
            return nlohmann::json{{"exit", ran.status}};
        return nlohmann::json::parse(ran.out, nullptr, false).value("answer", nlohmann::json());
    }
    static nlohmann::json terminateRequest(int32_t pid, uint64_t startTicks, int signal,
                                           const std::string& mount) {
        return {{"method", "terminate"},    {"pid", pid},       {"startTime", 1700000000000000},
                {"startTicks", startTicks}, {"signal", signal}, {"mountPaths", {mount}}};
    }
};

// A stick whose root folder belongs to Bob, mounted by the desktop for Alice: it is Alice's
// drive. Bob can neither read her open files there, nor switch its indexing, nor end root's
// locate builder on it.
TEST_F(HelperHostileLoadTest, ADriveMountedForAUserIsTheirsWhoeverOwnsItsRootFolder) {
    ASSERT_EQ(::chown(aliceMount.c_str(), bob->uid(), bob->uid()), 0);
    auto builder = locateBuilderOn(*aliceDrive);
    ASSERT_TRUE(builder);
    const auto builderStart = *ProcessFacts::startTicks(builder->pid());

    EXPECT_EQ(rawAs(*bob, scanOf(aliceMount)), anotherUsers);
    EXPECT_EQ(rawAs(*bob, spotlightOff(aliceMount)), anotherUsersSwitch);
    EXPECT_FALSE(fs::exists(aliceMount + "/.trackerignore"));
    EXPECT_EQ(rawAs(*bob, terminateRequest(builder->pid(), builderStart, 15, aliceMount)),
              anotherUsersEnd);
    EXPECT_TRUE(builder->alive());

    // Alice is served, her private file named in her scan.
    const auto scan = rawAs(*alice, scanOf(aliceMount));
    ASSERT_TRUE(isScanOutput(scan)) << scan.dump();
    EXPECT_NE(scan["output"].get<std::string>().find("secret-plans.txt"), std::string::npos);
    // A machine-wide mount stays its root folder's owner's.
    EXPECT_TRUE(isScanOutput(rawAs(*bob, scanOf(bobMount))));
    EXPECT_EQ(rawAs(*alice, scanOf(bobMount)), anotherUsers);
}

// Bob connects from a program of his own and sends a request for Alice's drive, then makes his
// process the real app while the request waits unaccepted. The helper then sees the real app,
// but the request is still decided for Bob: his own drive is served, Alice's is not.
TEST_F(HelperHostileLoadTest, ConnectThenExecReachesOnlyTheCallersOwnDrives) {
    const auto connectThenExec = [&](const nlohmann::json& request) -> nlohmann::json {
        int pass[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pass) != 0)
            return "socketpair failed";
        UniqueFd ours(pass[0]), theirs(pass[1]);
        ::kill(helper->pid(), SIGSTOP); // the connection waits in the backlog
        const std::string body = request.dump();
        std::vector<std::string> argv = {client, "raw", R"({"method":"version"})"};
        std::vector<std::string> env = clientEnv();
        auto cargv = cStrings(argv);
        auto cenv = cStrings(env);
        const pid_t child = ::fork();
        if (child == 0) {
            ours.reset();
            if (!test::becomeUser(bob->uid(), bob->uid()))
                ::_exit(126);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            const std::string frame = HelperProtocol::frame(body);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
                ::_exit(125);
            // Hand the connection to the test, then become the real app.
            FdMessage passing;
            cmsghdr* c = CMSG_FIRSTHDR(&passing.message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
            if (::sendmsg(theirs.get(), &passing.message, 0) != 1)
                ::_exit(124);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        theirs.reset();
        int received = -1;
        FdMessage passed;
        if (::recvmsg(ours.get(), &passed.message, 0) == 1 && CMSG_FIRSTHDR(&passed.message))
            std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&passed.message)), sizeof received);
        UniqueFd fd(received);
        ours.reset();
        const bool execed = waitFor(30, [&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == client;
        });
        ::kill(helper->pid(), SIGCONT);
        nlohmann::json reply = "no connection";
        if (fd && execed) {
            const auto got = HelperProtocol::readFrame(fd.get(), HelperProtocol::maxReplyBytes, 60);
            reply = got ? nlohmann::json::parse(*got, nullptr, false)
                        : nlohmann::json("no reply: " + got.error().message());
        }
        fd.reset();
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return reply;
    };
    EXPECT_EQ(connectThenExec(scanOf(aliceMount)), anotherUsers);
    EXPECT_EQ(connectThenExec(spotlightOff(aliceMount)), anotherUsersSwitch);
    EXPECT_FALSE(fs::exists(aliceMount + "/.trackerignore"));
    // The program check passed: Bob's own drive is served on the same path.
    EXPECT_TRUE(isScanOutput(connectThenExec(scanOf(bobMount))));
}

// The real helper program, but running as Bob behind a socket root made (as systemd would): the
// app takes no answer from a helper that is not root, even one that passes the program check.
TEST_F(HelperHostileLoadTest, AHelperThatIsNotRootIsNotBelieved) {
    const std::string activator = "/usr/bin/systemd-socket-activate";
    if (::access(activator.c_str(), X_OK) != 0)
        GTEST_SKIP() << activator << " is not installed";
    const std::string bobsLog = dir.path() + "/bob/helper.log";
    fs::create_directory(dir.path() + "/bob");
    ASSERT_EQ(::chown((dir.path() + "/bob").c_str(), bob->uid(), bob->uid()), 0);
    helper.reset();
    fs::remove(socket);
    const std::string uid = std::to_string(bob->uid());
    HeldProcess::Options o;
    o.program = activator;
    o.args = {"-l",
              socket,
              "/usr/bin/setpriv",
              "--reuid=" + uid,
              "--regid=" + uid,
              "--clear-groups",
              helperProgram,
              "--app",
              client,
              "--log",
              bobsLog};
    o.waitForReady = false;
    helper = HeldProcess::spawn(o);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(waitFor(30, [&] { return test::socketAnswers(socket); }));
    ::chmod(socket.c_str(), 0666);

    // Bob's own app calls: the listening socket is root's, the answer would come from Bob.
    EXPECT_TRUE(answerAs(*bob, {"version"}).is_null());
    EXPECT_TRUE(answerAs(*bob, {"scan", bobMount}).is_null());
    // The impostor itself did start and serve: only its user gave it away.
    EXPECT_TRUE(waitFor(10, [&] {
        return readFile(bobsLog).value_or("").find("started (version ") != std::string::npos;
    }));
}

// A request that names a key twice could let one end read the first value and the other the
// last: the helper drops it unanswered and goes on serving.
TEST_F(HelperHostileLoadTest, RepeatedKeysOnTheWireAreDroppedUnanswered) {
    const std::string twice[] = {
        R"({"method":"scan","mountPaths":[")" + bobMount + R"("],"mountPaths":[")" + aliceMount +
            R"("]})",
        R"({"method":"version","method":"scan","mountPaths":[")" + aliceMount + R"("]})",
        R"({"method":"setSpotlight","on":true,"on":false,"mountPath":")" + bobMount + R"("})",
    };
    for (const auto& body : twice) {
        SCOPED_TRACE(body);
        const Ran ran = runAs(bob->uid(), {client, "raw", body}, clientEnv());
        EXPECT_EQ(ran.status, 3) << ran.out; // the connection closed without a reply
    }
    EXPECT_FALSE(fs::exists(bobMount + "/.trackerignore"));
    EXPECT_TRUE(isScanOutput(rawAs(*bob, scanOf(bobMount))));
    EXPECT_EQ(logLines(), std::vector<std::string>{"started (version 0.9.0 (2))"});
}

// Alice holds thousands of descriptors on her drive, each with a long name, asks for seventy
// root scans at once (more than the helper holds) and never reads an answer (megabytes each).
// Bob, meanwhile, gets his version and his scan well within the app's limits.
TEST_F(HelperHostileLoadTest, OneUserFloodingDoesNotStarveAnother) {
    const std::string file = longNamedFile(aliceMount, 2000, alice->uid());
    auto descriptors = HeldProcess::holder({"--read-many", "2000", file}, alice->uid());
    ASSERT_TRUE(descriptors);
    auto flood = clientAs(*alice, {"hold", "70", scanOf(aliceMount).dump()});
    ASSERT_TRUE(flood) << "the helper never began to answer the flood";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto started = Clock::now();
        EXPECT_EQ(answerAs(*bob, {"version"}), "0.9.0 (2)");
        std::printf("[ measure ] Bob's version under the flood: %.3f s\n", secondsSince(started));
        started = Clock::now();
        const auto scan = answerAs(*bob, {"scan", bobMount});
        EXPECT_TRUE(scan.is_string()) << scan.dump();
        std::printf("[ measure ] Bob's scan under the flood: %.3f s\n", secondsSince(started));
    }
    EXPECT_TRUE(flood->alive()) << "the flood was not held while Bob was served";
}

// An answer larger than the app reads is never built: the scan stops collecting and says why.
TEST_F(HelperHostileLoadTest, AScanLargerThanTheAppReadsIsAnErrorNotAGrowingAnswer) {
    restartHelper({"--max-reply-bytes", "1000000"});
    const std::string file = longNamedFile(aliceMount, 1000, alice->uid());
    auto descriptors = HeldProcess::holder({"--read-many", "2000", file}, alice->uid());
    ASSERT_TRUE(descriptors);
    EXPECT_EQ(rawAs(*alice, scanOf(aliceMount)),
              (nlohmann::json{{"output", nullptr},
                              {"error", "too many open files on the drive to list"}}));
    // Through the app's connection that is no root scan.
    EXPECT_TRUE(answerAs(*alice, {"scan", aliceMount}).is_null());
    // A drive with less to list is still answered.
    EXPECT_TRUE(isScanOutput(rawAs(*bob, scanOf(bobMount))));
}

// Eight threads of Bob's refused requests: the log gets his sixteen lines of the minute and a
// count of the rest when the helper ends idle, not one line each.
TEST_F(HelperHostileLoadTest, AFloodOfRefusalsIsTheUsersBudgetAndACount) {
    restartHelper({"--idle-limit", "3", "--idle-check", "0.5"});
    const auto flood =
        answerAs(*bob, {"flood", "3", "8", terminateRequest(1, 1, 15, bobMount).dump()});
    ASSERT_TRUE(flood.is_number()) << flood.dump();
    const long refused = flood.get<long>();
    EXPECT_GT(refused, 16);
    ASSERT_TRUE(helper->waitGone(120)) << "the helper did not end once idle";

    const auto lines = logLines(18);
    ASSERT_EQ(lines.size(), 18u);
    for (size_t i = 1; i < 17; ++i)
        EXPECT_EQ(lines[i], "refused terminate pid 1 sig 15: bad request");
    EXPECT_EQ(lines[17], std::to_string(refused - 16) + " more lines from uid " +
                             std::to_string(bob->uid()) + " in the last minute");
    std::printf("[ measure ] %ld refusals in 3 s from 8 threads: %zu log lines, %ju bytes\n",
                refused, lines.size(), static_cast<uintmax_t>(fs::file_size(log)));
}

// A look at the drive that lsof did not finish is an error, never an empty "nothing holds it";
// through the app's connection it is no root scan, and the helper's own check before ending a
// process refuses on it. Four ways to fall short: a real lsof slowed by descriptors held
// elsewhere and given less time than it needs, one that blocks, one ended by a signal after it
// printed its records, and one that cannot start.
TEST_F(HelperHostileLoadTest, ALookThatLsofDidNotFinishIsAnErrorNotNothing) {
    const std::string elsewhere = dir.path() + "/elsewhere.txt";
    std::ofstream(elsewhere) << "x\n";
    auto load = HeldProcess::holder({"--read-many", "19000", elsewhere});
    ASSERT_TRUE(load);
    const auto started = Clock::now();
    test::run({"/usr/bin/lsof", "-w", "-n", "-P", "-F", "pcRuftan", "--", aliceMount});
    const double needs = secondsSince(started);
    const double lessThanItNeeds = std::clamp(needs / 20, 0.000001, 0.05);
    std::printf("[ measure ] lsof with 19,000 descriptors elsewhere: %.3f s; limit %.4f s\n", needs,
                lessThanItNeeds);

    const auto script = [&](const std::string& name, const std::string& body) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    };
    struct Case {
        std::string what;
        std::vector<std::string> options;
        std::string why;
    };
    const Case cases[] = {
        {"slowed for real",
         {"--lsof-timeout", std::to_string(lessThanItNeeds)},
         "lsof ran out of time"},
        {"blocked",
         {"--lsof", script("blocked-lsof", "kill -STOP $$\nexec /usr/bin/lsof \"$@\""),
          "--lsof-timeout", "1"},
         "lsof ran out of time"},
        {"ended by a signal",
         {"--lsof", script("killed-lsof", "/usr/bin/lsof \"$@\"\nkill -KILL $$")},
         "lsof was ended by signal 9"},
        {"cannot start", {"--lsof", dir.path() + "/no-such-lsof"}, "lsof could not be started"},
    };
    auto builder = locateBuilderOn(*aliceDrive);
    ASSERT_TRUE(builder);
    const auto builderStart = *ProcessFacts::startTicks(builder->pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restartHelper(c.options);
        EXPECT_EQ(rawAs(*alice, scanOf(aliceMount)),
                  (nlohmann::json{{"output", nullptr}, {"error", c.why}}));
        EXPECT_TRUE(answerAs(*alice, {"scan", aliceMount}).is_null());
        EXPECT_EQ(
            rawAs(*alice, terminateRequest(builder->pid(), builderStart, 15, aliceMount)),
            (nlohmann::json{{"ok", false}, {"message", "could not check the drive: " + c.why}}));
        EXPECT_TRUE(builder->alive());
    }
    // With the time it needs, the same helper sees the holders.
    restartHelper({});
    const auto scan = rawAs(*alice, scanOf(aliceMount));
    ASSERT_TRUE(isScanOutput(scan)) << scan.dump();
    EXPECT_NE(scan["output"].get<std::string>().find("p" + std::to_string(builder->pid()) + "\n"),
              std::string::npos);
}

// Root bound Alice's stick into Bob's folder: for Bob it is no drive of his (its other mount is
// Alice's), and so it is not Alice's alone any more either. Nothing of it is listed, marked or
// ended for either, and each refusal says why.
TEST_F(HelperHostileLoadTest, ADriveBoundIntoAnotherUsersFolderIsNeithers) {
    BindMount bound(aliceMount, "/media/" + bob->name() + "/BIND");
    ASSERT_TRUE(bound.made());
    const std::string bind = "/media/" + bob->name() + "/BIND";
    auto builder = locateBuilderOn(*aliceDrive);
    ASSERT_TRUE(builder);
    const auto ticks = *ProcessFacts::startTicks(builder->pid());
    const nlohmann::json another = {{"output", nullptr},
                                    {"error", "That drive was mounted for another user."}};
    for (const auto* user : {bob.get(), alice.get()}) {
        SCOPED_TRACE(user->name());
        const std::string mount = user == bob.get() ? bind : aliceMount;
        EXPECT_EQ(rawAs(*user, scanOf(mount)), another);
        EXPECT_EQ(rawAs(*user, spotlightOff(mount)),
                  (nlohmann::json{{"ok", false}, {"message", another["error"]}}));
        EXPECT_EQ(
            rawAs(*user, terminateRequest(builder->pid(), ticks, 15, mount)),
            (nlohmann::json{{"ok", false}, {"message", "the drive was mounted for another user"}}));
    }
    EXPECT_FALSE(fs::exists(aliceMount + "/.trackerignore"));
    EXPECT_TRUE(builder->alive());
    // Bob's own drive is still his.
    EXPECT_TRUE(isScanOutput(rawAs(*bob, scanOf(bobMount))));
}

// Root bound Alice's stick into Bob's home (0700), where Bob works on it: a root scan for Alice
// would show Bob's process and the names in his folder. The drive is not Alice's alone any more,
// wherever the other mount is: the helper refuses her every request about it and her own list
// no longer shows it. Once the bind is gone it is hers again.
TEST_F(HelperHostileLoadTest, ADriveBoundIntoAnotherUsersHomeIsNotTheCallers) {
    const std::string home = dir.path() + "/home-" + bob->name();
    ASSERT_TRUE(fs::create_directory(home));
    ASSERT_EQ(::chown(home.c_str(), bob->uid(), bob->uid()), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    auto builder = locateBuilderOn(*aliceDrive);
    ASSERT_TRUE(builder);
    const auto ticks = *ProcessFacts::startTicks(builder->pid());
    const std::string quorvel = canonical(test::binDir() + "/Quorvel");
    const auto listedForAlice = [&] {
        const auto ran = alice->run({quorvel, "--cli", "list"}, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran.out.find(aliceMount) != std::string::npos;
    };
    ASSERT_TRUE(listedForAlice());
    {
        BindMount bound(aliceMount, home + "/fromalice");
        ASSERT_TRUE(bound.made());
        std::ofstream(home + "/fromalice/bobs-notes.txt") << "notes\n";
        auto bobsHolder =
            HeldProcess::holder({"--read", home + "/fromalice/bobs-notes.txt"}, bob->uid());
        ASSERT_TRUE(bobsHolder);

        EXPECT_EQ(rawAs(*alice, scanOf(aliceMount)), anotherUsers);
        EXPECT_EQ(rawAs(*alice, spotlightOff(aliceMount)), anotherUsersSwitch);
        EXPECT_EQ(rawAs(*alice, terminateRequest(builder->pid(), ticks, 15, aliceMount)),
                  anotherUsersEnd);
        EXPECT_TRUE(builder->alive());
        EXPECT_FALSE(fs::exists(aliceMount + "/.trackerignore"));
        EXPECT_FALSE(listedForAlice());
    }
    EXPECT_TRUE(isScanOutput(rawAs(*alice, scanOf(aliceMount))));
    EXPECT_TRUE(listedForAlice());
}

// `indexing` reads a path as `scan` does: with a trailing slash, through "." and through a link
// to the drive. The helper itself follows no link: sent the link, it refuses.
TEST_F(HelperHostileLoadTest, IndexingReadsAPathAsScanDoes) {
    const std::string quorvel = canonical(test::binDir() + "/Quorvel");
    restartHelper({"--app", quorvel});
    const std::string label = fs::path(aliceMount).filename();
    const std::string link = "/media/" + alice->name() + "/link-" + label;
    ASSERT_EQ(::symlink(aliceMount.c_str(), link.c_str()), 0);
    struct RemoveLink {
        std::string path;
        ~RemoveLink() { ::unlink(path.c_str()); }
    } removeLink{link};
    const std::string marker = aliceMount + "/.trackerignore";
    struct Case {
        std::string typed;
        const char* state;
    } const cases[] = {
        {aliceMount + "/", "off"},
        {"/media/" + alice->name() + "/./" + label, "on"},
        {link, "off"},
        {link + "/", "on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto ran = alice->run({quorvel, "--cli", "indexing", c.state, c.typed}, clientEnv());
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        EXPECT_TRUE(ran.out.starts_with("ok\t")) << ran.out;
        EXPECT_EQ(fs::exists(marker), std::string(c.state) == "off");
    }
    EXPECT_EQ(rawAs(*alice, spotlightOff(link)),
              (nlohmann::json{{"ok", false}, {"message", "That isn't a mounted drive."}}));
    EXPECT_FALSE(fs::exists(marker));
}

// Root's builder holds Alice's drive and, while the helper checks it, becomes another program
// (it exec's /bin/sleep: same number, same start, same handle). The look right before the signal
// sees it: nothing is sent, and the answer says why.
TEST_F(HelperHostileLoadTest, AProgramExecdDuringTheChecksIsNotSignalled) {
    const std::string bash = "/bin/bash";
    if (::access(bash.c_str(), X_OK) != 0)
        GTEST_SKIP() << bash << " is not installed";
    // A shell under the builder's name: its program file is what the helper judges.
    const std::string builderProgram = dir.path() + "/updatedb";
    fs::copy_file(bash, builderProgram);
    ::chmod(builderProgram.c_str(), 0755);
    const std::string file = aliceDrive->makeFile("indexed.txt");
    HeldProcess::Options o;
    o.program = builderProgram;
    o.args = {"-c",
              "exec 3<\"$0\"; trap 'exec /bin/sleep 600' USR1; echo ready; "
              "while :; do /bin/sleep 0.05; done",
              file};
    auto builder = HeldProcess::spawn(o);
    ASSERT_TRUE(builder);
    const pid_t pid = builder->pid();
    // In lsof's place: makes the builder exec, waits until it has, then reports it holding the
    // drive for reading, as the lsof started before would.
    const std::string standIn = dir.path() + "/exec-lsof";
    std::ofstream(standIn) << "#!/bin/sh\n"
                           << "kill -USR1 " << pid << "\n"
                           << "for i in $(seq 1000); do\n"
                           << "  case \"$(readlink /proc/" << pid << "/exe)\" in\n"
                           << "    */sleep) break ;;\n"
                           << "  esac\n"
                           << "  sleep 0.01\n"
                           << "done\n"
                           << "printf 'p" << pid << "\\ncupdatedb\\nu0\\nf3\\ntREG\\nar\\nn" << file
                           << "\\n'\n";
    ::chmod(standIn.c_str(), 0755);
    restartHelper({"--lsof", standIn});

    const auto reply =
        rawAs(*alice, terminateRequest(pid, *ProcessFacts::startTicks(pid), 15, aliceMount));
    std::error_code ec;
    EXPECT_TRUE(
        fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string().ends_with("/sleep"))
        << "the builder never became sleep";
    EXPECT_EQ(reply, (nlohmann::json{{"ok", false},
                                     {"message", "a different process now has that number"}}));
    EXPECT_TRUE(builder->alive()) << "the program it became was signalled";
    const std::string refused = "refused terminate pid " + std::to_string(pid) +
                                " sig 15: a different process now has that number";
    EXPECT_TRUE(waitFor(10, [&] { return lastLogLine() == refused; })) << lastLogLine();
}

// lsof hangs in the kernel, where no signal reaches it (an unanswered FUSE request, as on a disk
// that died): the helper still answers, after the time-out, the kill and a short grace, rather
// than holding a worker for good, and it still ends once idle.
TEST_F(HelperHostileLoadTest, AChildStuckInTheKernelHoldsNoWorker) {
    std::string why;
    auto stuck = test::StuckFuse::mount(dir.path() + "/stuck", &why);
    ASSERT_TRUE(stuck) << why;
    const std::string standIn = dir.path() + "/stuck-lsof";
    std::ofstream(standIn) << "#!/bin/sh\nexec /bin/cat " << stuck->stuckFile() << "\n";
    ::chmod(standIn.c_str(), 0755);
    restartHelper(
        {"--lsof", standIn, "--lsof-timeout", "1", "--idle-limit", "2", "--idle-check", "0.5"});

    const auto started = Clock::now();
    EXPECT_EQ(rawAs(*alice, scanOf(aliceMount)),
              (nlohmann::json{{"output", nullptr}, {"error", "lsof ran out of time"}}));
    std::printf("[ measure ] answered after %.1f s\n", secondsSince(started));
    EXPECT_GE(stuck->unanswered(), 1) << "lsof's stand-in never got stuck";
    // The stuck one still there, the helper is free again: it serves, and ends once idle.
    EXPECT_EQ(answerAs(*bob, {"version"}), "0.9.0 (2)");
    EXPECT_TRUE(helper->waitGone(60)) << "the helper never became idle";
}

// The builder ends while the helper checks it (a slow lsof), and a root process gets its number:
// the helper answers "already gone" and the newcomer lives.
TEST_F(HelperHostileLoadTest, ARunThatEndsDuringTheCheckIsNeverMistakenForItsSuccessor) {
    auto builder = locateBuilderOn(*aliceDrive);
    ASSERT_TRUE(builder);
    const pid_t pid = builder->pid();
    const std::string successorFile = dir.path() + "/successor.pid";
    // In lsof's place: ends the builder, waits until its number is free, gives it to a root
    // `sleep`, then reports the builder holding the drive, as the lsof started before would.
    const std::string standIn = dir.path() + "/reusing-lsof";
    std::ofstream(standIn) << "#!/bin/sh\n"
                           << "kill -KILL " << pid << "\n"
                           << "while kill -0 " << pid << " 2>/dev/null; do sleep 0.01; done\n"
                           << "for i in $(seq 300); do\n"
                           << "  echo " << pid - 1 << " > /proc/sys/kernel/ns_last_pid\n"
                           << "  /bin/sleep 600 </dev/null >/dev/null 2>&1 &\n"
                           << "  s=$!\n"
                           << "  [ \"$s\" = " << pid << " ] && break\n"
                           << "  kill -KILL $s\n"
                           << "done\n"
                           << "echo $s > " << successorFile << "\n"
                           << "printf 'p" << pid << "\\ncupdatedb\\nu0\\nf3\\ntREG\\nar\\nn"
                           << aliceMount << "/indexed.txt\\n'\n";
    ::chmod(standIn.c_str(), 0755);
    restartHelper({"--lsof", standIn});
    const auto request = terminateRequest(pid, *ProcessFacts::startTicks(pid), 15, aliceMount);
    // The builder is this test's child: reaped here once killed, so its number is free.
    std::thread reaper([&] { builder->waitGone(120); });
    const auto reply = rawAs(*alice, request);
    reaper.join();
    const auto successor = parseWhole<long>(trimmed(readFile(successorFile).value_or("")));
    ASSERT_TRUE(successor) << "the stand-in did not run";
    if (*successor != pid) {
        ::kill(static_cast<pid_t>(*successor), SIGKILL);
        GTEST_SKIP() << "another process took the number each time";
    }
    EXPECT_EQ(reply, (nlohmann::json{{"ok", false}, {"message", "already gone"}}));
    EXPECT_EQ(::kill(pid, 0), 0) << "root's process that got the number was signalled";
    ::kill(pid, SIGKILL);
    for (const auto& line : logLines())
        EXPECT_FALSE(line.starts_with("terminate ")) << line;
}

// One user's connections that never finish a request, in three shapes and reopened as fast as
// they are closed: that user's own are the ones closed, and the other user is answered each time.
TEST_F(HelperHostileLoadTest, LingeringConnectionsCostOnlyTheirOwnUser) {
    for (const char* shape : {"silent", "half", "trickle"}) {
        SCOPED_TRACE(shape);
        auto flood = clientAs(*alice, {"linger", "200", shape}); // back once "ready"
        ASSERT_TRUE(flood);
        // The helper closes Alice's connections beyond her few, not Bob's.
        const auto dropped = flood->readLine(120);
        ASSERT_TRUE(dropped && dropped->starts_with("dropped ")) << dropped.value_or("nothing");
        for (int round = 0; round < 3; ++round) {
            const auto started = Clock::now();
            EXPECT_EQ(answerAs(*bob, {"version"}), "0.9.0 (2)");
            std::printf("[ measure ] Bob's version under %s connections: %.3f s\n", shape,
                        secondsSince(started));
        }
        EXPECT_TRUE(flood->alive());
    }
}

// A signal and every switch are lines of their own; a refused scan or switch is only answered.
TEST_F(HelperHostileLoadTest, SignalsAndSwitchesAreLoggedAndRefusedLooksAreNot) {
    auto builder = locateBuilderOn(*aliceDrive);
    ASSERT_TRUE(builder);
    EXPECT_EQ(
        rawAs(*alice, terminateRequest(builder->pid(), *ProcessFacts::startTicks(builder->pid()),
                                       15, aliceMount)),
        (nlohmann::json{{"ok", true}, {"message", ""}}));
    EXPECT_TRUE(builder->waitGone(30));
    EXPECT_EQ(rawAs(*bob, scanOf(aliceMount))["error"], "That drive was mounted for another user.");
    EXPECT_EQ(rawAs(*bob, spotlightOff("/media/nothing")),
              (nlohmann::json{{"ok", false}, {"message", "That isn't a mounted drive."}}));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(rawAs(*alice, spotlightOff(aliceMount))["ok"], true);

    std::vector<std::string> expected = {
        "started (version 0.9.0 (2))",
        "terminate updatedb pid " + std::to_string(builder->pid()) + " sig 15 → ok",
    };
    expected.resize(12, "quorvel-index -i off " + aliceMount + " → 0 " + aliceMount +
                            ": Indexing disabled.");
    EXPECT_EQ(logLines(12), expected);
}

// No user pushes another's lines out of the log, whatever they send: a refused scan or switch of
// a path of a hundred kilobytes of direction overrides writes nothing, and a flood of refused
// terminates writes that user's sixteen lines of the minute. When the service manager stops the
// helper (SIGTERM), or it is interrupted, the count of the rest is written before it ends.
TEST_F(HelperHostileLoadTest, NoUserPushesOutAnothersLinesAndAStopWritesTheCounts) {
    std::string overrides;
    for (int i = 0; i < 40000; ++i)
        overrides += "\u202e";
    const std::string path = "/media/" + overrides;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        restartHelper({});
        EXPECT_EQ(rawAs(*bob, scanOf(path)), notADrive);
        EXPECT_EQ(rawAs(*bob, spotlightOff(path)),
                  (nlohmann::json{{"ok", false}, {"message", "That isn't a mounted drive."}}));
        const auto flood =
            answerAs(*bob, {"flood", "2", "4", terminateRequest(1, 1, 15, bobMount).dump()});
        ASSERT_TRUE(flood.is_number()) << flood.dump();
        const long refused = flood.get<long>();
        EXPECT_GT(refused, 16);
        EXPECT_EQ(rawAs(*alice, spotlightOff(aliceMount))["ok"], true);

        std::vector<std::string> expected = {"started (version 0.9.0 (2))"};
        expected.resize(17, "refused terminate pid 1 sig 15: bad request");
        expected.push_back("quorvel-index -i off " + aliceMount + " → 0 " + aliceMount +
                           ": Indexing disabled.");
        EXPECT_EQ(logLines(expected.size()), expected);
        EXPECT_LT(fs::file_size(log), 2048u);

        ASSERT_EQ(::kill(helper->pid(), signal), 0);
        ASSERT_TRUE(helper->waitGone(30));
        EXPECT_EQ(helper->exitStatus(), 0);
        expected.push_back(std::to_string(refused - 16) + " more lines from uid " +
                           std::to_string(bob->uid()) + " in the last minute");
        EXPECT_EQ(logLines(expected.size()), expected);
    }
}

// A mount path that is no UTF-8 crosses the wire escaped and is answered as the path it is.
TEST_F(HelperHostileLoadTest, APathThatIsNoUtf8IsAnswered) {
    const std::string odd = "/media/" + alice->name() + "/caf\xe9";
    BindMount bound(aliceMount, odd);
    ASSERT_TRUE(bound.made());
    const auto reply = rawAs(*alice, scanOf(HelperProtocol::pathText(odd)));
    ASSERT_TRUE(isScanOutput(reply)) << reply.dump();
    EXPECT_NE(reply["output"].get<std::string>().find("p" + std::to_string(aliceHolder->pid())),
              std::string::npos);
    EXPECT_EQ(rawAs(*bob, scanOf(HelperProtocol::pathText(odd)))["error"],
              "That drive was mounted for another user.");
}

} // namespace
} // namespace quorvel
