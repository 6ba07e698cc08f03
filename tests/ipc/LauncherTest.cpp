// The echo service launched for real through the launcher, inside its sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "ipc/Connection.h"
#include "ipc/ServiceLauncher.h"
#include "tests/ipc/EchoProtocol.h"

namespace bw::ipc {
namespace {

// Counts events; waits are bounded so a broken layer fails the test instead of hanging it.
class Events {
public:
    // The count changes under the same mutex the waiter holds while it tests its predicate, so an
    // event cannot slip in between that test and the sleep and be missed.
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Events that came before the wait count too: after one add(), waitFor(1) returns at once.
    // More than n also satisfies it, so a test that needs an exact number asks count() afterwards.
    // False means 30 seconds passed, and the caller has to check for it.
    bool waitFor(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// GoogleTest builds a new fixture for each test, so each starts with its own launcher, connection
// and empty error lists. The handlers capture `this`, which is why TearDown has to drain the
// connection's queue before the members are destroyed.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override { connect(); }
    void TearDown() override {
        // The handlers refer to this fixture: let them run before it goes.
        connection->invalidate();
        connection->queue().sync([] {});
    }

    void connect(LaunchOptions options = {}) {
        launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, options);
        connection = Connection::makeWithServiceName(test::echoServiceName, launcher);
        connection->setRemoteInterface(test::echoServiceInterface());
        connection->setExportedInterface(test::echoClientInterface());
        auto table = std::make_shared<MethodTable>();
        table->on("hanging", [this](Invocation&) { hanging.add(); });
        connection->setExportedObject(table);
        connection->setInterruptionHandler([this] { interrupted.add(); });
        connection->setInvalidationHandler([this] { invalidated.add(); });
        // The interfaces, the exported table and both handlers are in place before this call, so
        // no early message or event can find them unset.
        connection->resume();
        sync = connection->synchronousRemoteObjectProxy([this](ConnectionError e) { errors.push_back(e); });
        async = connection->remoteObjectProxy([this](ConnectionError e) {
            std::lock_guard lock(asyncErrorsMutex);
            asyncErrors.push_back(e);
        });
    }

    // The reply handler writes to locals by reference, which works because a synchronous call is
    // over, answered or failed, when it returns. Without an answer the test is marked as failed
    // but goes on with empty arguments; a fatal ASSERT is not possible in a function that returns
    // a value.
    IpcArguments call(std::string_view selector, std::vector<IpcValue> args = {}) {
        IpcArguments answer;
        bool answered = false;
        sync->call(selector, std::move(args), [&](const IpcArguments& a) {
            answer = a;
            answered = true;
        });
        EXPECT_TRUE(answered) << selector;
        return answer;
    }

    std::shared_ptr<ServiceLauncher> launcher;
    std::shared_ptr<Connection> connection;
    // Both proxies talk over the same connection and differ in whether the caller waits and in
    // which list receives their errors.
    std::shared_ptr<Proxy> sync, async;
    // Has no lock, unlike asyncErrors: the tests read it after a synchronous call has returned,
    // and count on the error handler having finished by then.
    std::vector<ConnectionError> errors;
    std::mutex asyncErrorsMutex;
    std::vector<ConnectionError> asyncErrors;
    Events hanging, interrupted, invalidated;
};

TEST_F(Launcher, TenThousandMessagesArriveInOrder) {
    for (int64_t i = 0; i < 10000; ++i) async->send("count:", {i});
    // This call follows the sends on the same connection, so it doubles as a barrier: a count of
    // 10000 in its answer means that each send was handled before it.
    auto summary = call("countSummary:");
    EXPECT_EQ(summary.int64(0), 10000);
    EXPECT_TRUE(summary.boolean(1));
    EXPECT_TRUE(errors.empty());
}

TEST_F(Launcher, AbsentAndEmptyTextAndDataStayDistinct) {
    struct Case {
        IpcValue text, data;
    } cases[] = {
        {IpcValue(), IpcValue()},
        {IpcValue(std::string()), IpcValue(Blob())},
        {IpcValue(), IpcValue(Blob())},
        {IpcValue(std::string()), IpcValue()},
        {IpcValue("h\xC3\xA9llo"), IpcValue(Blob(std::string_view("\0\1\2", 3)))},
    };
    // Whole values are compared, not their text or bytes, because reading an absent value as text
    // could make it look the same as an empty one. In the last case the explicit length 3 keeps
    // the leading zero byte, which would otherwise end the string at length 0.
    for (const auto& c : cases) {
        auto back = call("echo:data:reply:", {c.text, c.data});
        EXPECT_EQ(back[0], c.text);
        EXPECT_EQ(back[1], c.data);
    }
}

TEST_F(Launcher, HundredMebibyteBlobRoundTripsBitExact) {
    // 100 << 20 is 104857600 bytes, a multiple of 8, so the last 8-byte copy below ends exactly at
    // the end of the vector. A size that is not a multiple of 8 would write past it.
    std::vector<uint8_t> bytes(100u << 20);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 random(42);
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t r = random();
        std::memcpy(&bytes[i], &r, 8);
    }
    Blob sent(std::move(bytes));
    auto back = call("echoData:reply:", {sent});
    EXPECT_EQ(back.data(0).size(), sent.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not make GoogleTest print the blobs.
    EXPECT_TRUE(back.data(0) == sent);
}

TEST_F(Launcher, PassedFileIsReadByTheService) {
    UniqueFd file(::memfd_create("passed", MFD_CLOEXEC));
    ASSERT_TRUE(file);
    // The write leaves the file offset at 18, the end of the text. The full text is expected back,
    // so the reading has to start from offset 0 and not from the current position.
    ASSERT_EQ(::write(file.get(), "contents of a file", 18), 18);
    auto back = call("readFile:reply:", {FileHandle(std::move(file))});
    EXPECT_EQ(back.text(0), "contents of a file");
}

TEST_F(Launcher, SynchronousCallFailsWhenTheServiceIsKilledMidCall) {
    // The service tells us it is stuck inside the call; we kill it there.
    auto table = std::make_shared<MethodTable>();
    table->on("hanging", [this](Invocation&) { ::kill(connection->processIdentifier(), SIGKILL); });
    // Replaces the table from connect(), so in this test `hanging` is never counted.
    connection->setExportedObject(table);
    bool replied = false;
    sync->call("hang:", {}, [&](const IpcArguments&) { replied = true; });
    EXPECT_FALSE(replied);
    // Exactly one error is expected: the broken call is reported once, as interrupted and not as
    // invalid, since the connection itself can still be used.
    EXPECT_EQ(errors, std::vector<ConnectionError>{ConnectionError::interrupted});
    EXPECT_TRUE(interrupted.waitFor(1));
}

TEST_F(Launcher, InterruptionFiresWhenTheServiceExitsAndTheNextMessageRelaunches) {
    call("countSummary:");
    pid_t first = connection->processIdentifier();
    ASSERT_GT(first, 0);
    async->send("exit:", {int64_t(7)});
    // The process identifier is read after this wait, because the exit is noticed some time after
    // the send returns.
    ASSERT_TRUE(interrupted.waitFor(1));
    EXPECT_EQ(connection->processIdentifier(), 0);

    auto summary = call("countSummary:");
    EXPECT_EQ(summary.int64(0), 0);  // a fresh process
    EXPECT_NE(connection->processIdentifier(), first);
    EXPECT_GT(connection->processIdentifier(), 0);
    // Losing the process interrupts the connection without invalidating it, so the same proxies
    // work again after the relaunch.
    EXPECT_EQ(invalidated.count(), 0);
    EXPECT_FALSE(connection->isInvalidated());
}

// A client that ignores SIGCHLD has its children reaped by the kernel, so the launcher finds none
// to wait for; it must still forget the process and launch a new one.
TEST_F(Launcher, ServiceReapedElsewhereIsForgotten) {
    // The disposition of SIGCHLD belongs to the whole process, so the old one is kept and put back
    // at the end. It has to change before the first call, which launches the service.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    call("countSummary:");
    pid_t first = launcher->processIdentifier(test::echoServiceName);
    ASSERT_GT(first, 0);
    async->send("exit:", {int64_t(7)});
    ASSERT_TRUE(interrupted.waitFor(1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The connection may report the interruption before the launcher has dropped its record, so
    // this polls until the identifier changes or 30 seconds pass.
    while (launcher->processIdentifier(test::echoServiceName) == first && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(launcher->processIdentifier(test::echoServiceName), 0);
    // The kernel has already discarded the status, so the 7 passed to exit: cannot be reported and
    // the result stays empty.
    EXPECT_FALSE(launcher->lastExitStatus(test::echoServiceName));
    EXPECT_EQ(call("countSummary:").int64(0), 0);
    ::sigaction(SIGCHLD, &previous, nullptr);
}

TEST_F(Launcher, InvalidationFiresExactlyOnce) {
    call("countSummary:");
    async->send("invalidateConnection", {});
    ASSERT_TRUE(invalidated.waitFor(1));
    connection->invalidate();
    connection->invalidate();
    // Later messages fail on the dead connection and relaunch nothing.
    bool replied = false;
    sync->call("countSummary:", {}, [&](const IpcArguments&) { replied = true; });
    EXPECT_FALSE(replied);
    EXPECT_EQ(errors.back(), ConnectionError::invalid);
    // The invalidation handler has been released; give any stray second call a turn to show.
    connection->queue().sync([] {});
    EXPECT_EQ(invalidated.count(), 1);
    EXPECT_EQ(interrupted.count(), 0);
}

TEST_F(Launcher, ServiceThatCannotStartInvalidatesTheConnection) {
    // An application whose only bundle names an executable that is not there.
    auto app = std::filesystem::temp_directory_path() / ("bw-launcher-app-" + std::to_string(::getpid()));
    auto bundle = app / "Contents" / "XPCServices" / "Broken.xpc" / "Contents";
    std::filesystem::create_directories(bundle / "MacOS");
    // The MacOS directory is left empty, so the description is well formed and the failure comes
    // from the executable it names.
    std::ofstream(bundle / "Info.json") << R"({"bundleIdentifier":"org.bw.tests.Broken","executable":"Missing"})";
    struct Case {
        const char* name;
        std::shared_ptr<ServiceLauncher> launcher;
    } cases[] = {
        {"org.bw.tests.NoSuchService", launcher},
        {"org.bw.tests.Broken", ServiceLauncher::make(app)},
    };
    for (const auto& c : cases) {
        auto lost = Connection::makeWithServiceName(c.name, c.launcher);
        Events gone;
        lost->setRemoteInterface(test::echoServiceInterface());
        lost->setInvalidationHandler([&] { gone.add(); });
        lost->resume();
        std::vector<ConnectionError> seen;
        lost->synchronousRemoteObjectProxy([&](ConnectionError e) { seen.push_back(e); })
            ->call("countSummary:", {}, [](const IpcArguments&) {});
        EXPECT_EQ(seen, std::vector<ConnectionError>{ConnectionError::invalid}) << c.name;
        EXPECT_TRUE(gone.waitFor(1)) << c.name;
        // The handler refers to `gone`, which is destroyed at the end of this iteration, so the
        // queue is drained first.
        lost->queue().sync([] {});
    }
    std::filesystem::remove_all(app);
}

TEST_F(Launcher, ArgumentsThatDoNotMatchTheInterfaceAreNotSent) {
    sync->call("echoData:reply:", {"text instead of data"}, [](const IpcArguments&) {});
    sync->call("noSuchSelector:", {}, [](const IpcArguments&) {});
    async->send("count:", {"not a number"});
    EXPECT_EQ(errors, (std::vector<ConnectionError>{ConnectionError::invalidArguments,
                                                    ConnectionError::invalidArguments}));
    // Lets the asynchronous proxy's error handler finish, so the list can be read below without
    // its mutex.
    connection->queue().sync([] {});
    EXPECT_EQ(asyncErrors, std::vector<ConnectionError>{ConnectionError::invalidArguments});
    // The connection is unharmed.
    EXPECT_EQ(call("countSummary:").int64(0), 0);
}

}  // namespace
}  // namespace bw::ipc
