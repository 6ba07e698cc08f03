/*
 * Runs widgets through a separate service process and, for the finer points of the message
 * protocol, through a service object inside the test process. In the process tests a facade passes
 * start, event and stop to a channel, the channel sends them over a connection that its launcher
 * backs, and ops, logs, diagnostics and deaths come back to a delegate or sink. Those results
 * arrive asynchronously, so each test waits for a condition before it asserts. A delegate is set
 * before start, so that no early result is missed. Tests that call the fixture launcher share one
 * launcher across the whole binary, while others make their own.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/Listener.h"
#include "ipc/ServiceLauncher.h"
#include "remote/RemoteSandboxEngine.h"
#include "remote/SandboxRemoteCoding.h"
#include "remote/StrandelXPCChannel.h"
#include "remote/StrandelXPCProtocol.h"
#include "service/StrandelService.h"
#include "tests/ipc/AcceptingDelegate.h"
#include "tests/remote/ChannelContract.h"
#include "tests/service/ServiceAppCopy.h"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::RecordingSink;
// Used both to open connections and to ask the launcher for the process id, so the two have to
// name the same service.
const std::string serviceName = "org.bw.StrandelService";

// A copy of the service whose bundle carries the test fixture's sandbox script, so the contract
// suite drives the real process the way it drives the loopback.
const fs::path& fixtureApp() {
    // The static makes the copy once, on the first call, and keeps it until the program exits, so
    // the path handed to launchers stays valid for every test.
    static const test::ServiceAppCopy app(*test::fixtureResources());
    return app.root();
}

// One launcher serves the contract suite and the fixture tests. A test that kills the service
// therefore affects the process that later users of this launcher would reach, and they rely on it
// being launched again.
std::shared_ptr<ipc::ServiceLauncher> fixtureLauncher() {
    static auto launcher = ipc::ServiceLauncher::make(fixtureApp());
    return launcher;
}

// Each call makes a new connection, so channels are independent even when they share a launcher.
// The default argument is evaluated per call but returns the same static launcher. Tests that need
// the app at BW_STRANDEL_APP_DIR, or other launch options, pass their own.
std::shared_ptr<StrandelXPCChannel> serviceChannel(std::set<std::string> features,
                                                   std::shared_ptr<ipc::ServiceLauncher> launcher = fixtureLauncher(),
                                                   QuickJSBackend backend = QuickJSBackend::native) {
    return std::make_shared<StrandelXPCChannel>(ipc::Connection::makeWithServiceName(serviceName, launcher),
                                                std::move(features), backend);
}

}  // namespace

namespace test {
// Only the feature set is forwarded, so the contract suite runs against the service with the
// defaults of serviceChannel: the fixture launcher and the native backend.
BW_INSTANTIATE_TEST_SUITE_P(Strandel, ChannelContract,
                            ::testing::Values(ChannelKind{"service",
                                                          [](auto f) { return serviceChannel(std::move(f)); }}),
                            channelKindName);
}

namespace {

TEST(StrandelService, ARealWidgetBootsInTheSandboxedService) {
    // This launches the app at BW_STRANDEL_APP_DIR instead of the fixture copy, because the test
    // needs real HTML to become ops and does not script the host calls itself.
    auto launcher = ipc::ServiceLauncher::make(BW_STRANDEL_APP_DIR);
    auto owner = std::make_shared<test::RecordingDelegate>();
    auto facade = RemoteSandboxEngine::create(serviceChannel({}, launcher), {}, QuickJSBackend::native);
    facade->setDelegate(owner);
    facade->start("<p id=\"greeting\">hello from the service</p>", test::testConfig());
    ASSERT_TRUE(owner->waitUntil([&] {
        // The text may land in any batch of ops, so every batch received so far is searched again
        // at each wake-up.
        for (auto& ops : owner->texts("ops"))
            if (ops.find("hello from the service") != std::string::npos) return true;
        return false;
    }));
    facade->stop("done");
    ASSERT_TRUE(owner->waitUntil([&] { return !owner->deaths().empty(); }));
    // Comparing the whole list proves two things at once: the reason given to stop comes back
    // unchanged, and the widget ends exactly once.
    EXPECT_EQ(owner->deaths(), std::vector<std::string>{"done"});
}

// Text that is not UTF-8 would invalidate the connection and end the widget (and the process);
// the widget boots from its repaired HTML as it does in process.
TEST(StrandelService, HTMLThatIsNotUTF8BootsRepaired) {
    auto launcher = ipc::ServiceLauncher::make(BW_STRANDEL_APP_DIR);
    auto owner = std::make_shared<test::RecordingDelegate>();
    auto facade = RemoteSandboxEngine::create(serviceChannel({}, launcher), {}, QuickJSBackend::native);
    facade->setDelegate(owner);
    // The byte E9 would open a three-byte sequence in UTF-8, but a space follows it where a
    // continuation byte must stand. The repair puts U+FFFD in its place, which is EF BF BD in
    // UTF-8, and leaves the text around it alone.
    facade->start("<p>caf\xE9 ok</p>", test::testConfig());
    ASSERT_TRUE(owner->waitUntil([&] {
        for (auto& ops : owner->texts("ops"))
            if (ops.find("caf\xEF\xBF\xBD ok") != std::string::npos) return true;
        // A death also ends the wait, so a dropped connection shows up at once as an unexpected
        // death below and not as a wait that runs out.
        return !owner->deaths().empty();
    }));
    EXPECT_EQ(owner->deaths(), std::vector<std::string>{});
    EXPECT_EQ(owner->diags("invalid-utf8").size(), 1u);
    facade->stop("done");
    ASSERT_TRUE(owner->waitUntil([&] { return !owner->deaths().empty(); }));
}

// The service's address-space limit leaves room for the boxes a client holds at once (each
// reserves 8 GiB): several boxed engines run side by side in one service process.
TEST(StrandelService, BoxedEnginesRunSideBySideUnderTheAddressSpaceLimit) {
    // All the engines get this one launcher, which puts them in the same process and so under the
    // same limit. With 4 engines at 8 GiB each, 32 GiB of address space is reserved at once.
    auto launcher = ipc::ServiceLauncher::make(BW_STRANDEL_APP_DIR);
    constexpr int engines = 4;
    std::vector<std::shared_ptr<test::RecordingDelegate>> owners;
    std::vector<std::shared_ptr<SandboxEngine>> facades;
    // Every engine is started before the first wait, and the vectors keep all of them alive, so
    // the reservations overlap. Waiting inside this loop would still pass if the engines could
    // only start one after another.
    for (int i = 0; i < engines; ++i) {
        owners.push_back(std::make_shared<test::RecordingDelegate>());
        // The backend is given twice, once to the channel and once to the facade, and the two
        // values have to agree.
        facades.push_back(RemoteSandboxEngine::create(serviceChannel({}, launcher, QuickJSBackend::boxed), {},
                                                      QuickJSBackend::boxed));
        facades.back()->setDelegate(owners.back());
        facades.back()->start("<p>boxed " + std::to_string(i) + "</p>", test::testConfig());
    }
    // Each widget's text carries its index, so output that reached the wrong owner would not
    // satisfy the wait. EXPECT is used here so that one failing engine does not hide the results
    // of the others.
    for (int i = 0; i < engines; ++i)
        EXPECT_TRUE(owners[i]->waitUntil([&] {
            for (auto& ops : owners[i]->texts("ops"))
                if (ops.find("boxed " + std::to_string(i)) != std::string::npos) return true;
            return false;
        })) << i;
#ifdef BW_STRANDEL_ADDRESS_SPACE_LIMIT
    // Reads the limit that the kernel applies to the running process, which also shows that it
    // took effect there. This has to come before the engines are stopped, while the process is
    // sure to be in use.
    std::ifstream limits("/proc/" + std::to_string(launcher->processIdentifier(serviceName)) + "/limits");
    std::string line;
    // The loop stops with the matching row still in line. If there is no such row, or the file
    // cannot be opened, line ends up empty and the expectation below fails.
    while (std::getline(limits, line) && line.rfind("Max address space", 0) != 0) {
    }
    EXPECT_NE(line.find(std::to_string(uint64_t(BW_STRANDEL_ADDRESS_SPACE_LIMIT))), std::string::npos) << line;
#endif
    for (auto& facade : facades) facade->stop("done");
}

// Answers every request with "42", from another thread.
class AnsweringOwner : public test::RecordingDelegate {
public:
    // The request text is recorded before the answer goes out, so a test that has seen the answer
    // can rely on finding the request. The completion is captured by value, which lets it outlive
    // this call and be settled from the detached thread.
    void engineRequest(SandboxEngine&, const WidgetRequest& request, WidgetRequestCompletion respond) override {
        {
            std::lock_guard lock(requestLock_);
            requests.push_back(request.data);
        }
        std::thread([respond] { respond.settle(WidgetRequestOutcome{WidgetRequestAnswer{"42"}}); }).detach();
    }
    // Returns a copy made under the lock, so the caller can compare it while further requests
    // arrive.
    std::vector<std::string> requestTexts() {
        std::lock_guard lock(requestLock_);
        return requests;
    }

private:
    // Guards requests, which is written where the engine delivers a request and read from the
    // test's thread.
    std::mutex requestLock_;
    std::vector<std::string> requests;
};

TEST(StrandelService, AFixtureWidgetProducesOpsAndGetsItsQueryAndRequestAnswered) {
    auto owner = std::make_shared<AnsweringOwner>();
    // The answer is the return value, because the script waits for the query's result inside its
    // own expression, unlike a request, which is answered later through a completion.
    owner->answerQuery = [](const std::string&) { return LayoutQueryAnswer{R"({"width":320})", std::nullopt}; };
    auto facade = RemoteSandboxEngine::create(serviceChannel({}), {}, QuickJSBackend::native);
    facade->setDelegate(owner);
    auto config = test::testConfig();
    // The policy and the query permission travel with start, so they must be set before it.
    config.policy = SandboxPolicy::compat;
    config.context.canQuery = true;
    facade->start("<p/>", config);
    // The inner query runs first and its answer text becomes the value of v. JSON.stringify then
    // escapes that text as a string, which is why {"width":320} appears below with backslashes
    // before its quotes.
    facade->event(test::jsEvent(R"(t.host("ops", JSON.stringify([{op: "text", v: t.host("query", "{}")}])))"));
    // The 7 is the request's id and "what" its data. The owner sees only the data, and the id
    // returns with the answer, so the wait below looks for it in the log.
    facade->event(test::jsEvent(R"(t.host("bridge", JSON.stringify(["request", [7, "what"]])))"));
    ASSERT_TRUE(owner->waitUntil([&] {
        for (auto& line : owner->texts("log"))
            if (line.find("\"id\":7") != std::string::npos) return true;
        return false;
    }));
    EXPECT_EQ(owner->texts("ops"), std::vector<std::string>{R"([{"op":"text","v":"{\"width\":320}"}])"});
    EXPECT_EQ(owner->requestTexts(), std::vector<std::string>{"what"});
    bool answered = false;
    for (auto& line : owner->texts("log")) answered |= line.find("42") != std::string::npos;
    EXPECT_TRUE(answered);
    facade->stop("done");
    test::settle(*facade);
}

TEST(StrandelService, AKilledServiceEndsItsWidgetOnceAndTheNextWidgetRelaunchesIt) {
    // The fixture app is needed because the events call t.host directly.
    auto launcher = fixtureLauncher();
    auto owner = std::make_shared<test::RecordingDelegate>();
    auto facade = RemoteSandboxEngine::create(serviceChannel({}, launcher), {}, QuickJSBackend::native);
    facade->setDelegate(owner);
    facade->start("<p/>", test::testConfig());
    facade->event(test::jsEvent(R"(t.host("ops", "[1]"))"));
    // Output from the widget proves that the service process is up, so the process id read next
    // belongs to the process that runs this widget.
    ASSERT_TRUE(owner->waitUntil([&] { return !owner->texts("ops").empty(); }));
    pid_t pid = launcher->processIdentifier(serviceName);
    // This guard must come before the kill. A pid of 0 would signal the test's own process group,
    // and -1 every process it is permitted to signal.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(owner->waitUntil([&] { return !owner->deaths().empty(); }));
    // An event sent after the end must neither revive the widget nor report a second death; the
    // exact comparison below covers both the count and the reason.
    facade->event(test::jsEvent(R"(t.host("ops", "[2]"))"));
    test::settle(*facade);
    EXPECT_EQ(owner->deaths(), std::vector<std::string>{std::string(RemoteSandboxEngine::disconnectedReason)});

    auto next = std::make_shared<test::RecordingDelegate>();
    auto relaunched = RemoteSandboxEngine::create(serviceChannel({}, launcher), {}, QuickJSBackend::native);
    relaunched->setDelegate(next);
    relaunched->start("<p/>", test::testConfig());
    relaunched->event(test::jsEvent(R"(t.host("ops", "[3]"))"));
    ASSERT_TRUE(next->waitUntil([&] { return !next->texts("ops").empty(); }));
    // A different process id shows that the second widget runs in a new process. The first owner's
    // count is checked again because the relaunch must not reach the widget that already ended.
    EXPECT_NE(launcher->processIdentifier(serviceName), pid);
    EXPECT_EQ(owner->deaths().size(), 1u);
    relaunched->stop("done");
    test::settle(*relaunched);
}

TEST(StrandelService, AnUnsandboxedServiceRefusesToOpenAnEngine) {
    // A separate launcher is required, since the shared fixture launcher runs its service
    // sandboxed.
    auto launcher = ipc::ServiceLauncher::make(fixtureApp(), ipc::LaunchOptions{.sandboxed = false});
    auto sink = std::make_shared<RecordingSink>();
    auto channel = serviceChannel({}, launcher);
    channel->attach(sink);
    // The refusal arrives as a death with its own reason, not as a disconnect, so a client can
    // tell a service that said no from one that went away.
    ASSERT_TRUE(sink->waitFor("died "));
    EXPECT_EQ(sink->with("died "), std::vector<std::string>{"the widget engine service is not sandboxed"});
    channel->close();
    EXPECT_TRUE(sink->with("disconnected").empty());  // the refusal was the one end
}

// Accepts connections and keeps every message, answering none.
class SilentService : public ipc::test::AcceptingDelegate, public ipc::ExportedObject {
public:
    // Keeping the reply object leaves the request pending, so the only thing that can end the wait
    // on the other side is the sender's own timeout.
    void invoke(ipc::Invocation& invocation) override {
        std::lock_guard lock(mutex_);
        held_.push_back(invocation.reply);
    }

protected:
    void prepare(ipc::Connection& connection) override {
        connection.setExportedInterface(StrandelXPCInterface::service());
        // The pointer has a deleter that does nothing, so the connection does not own this object.
        // The test must keep its own reference for as long as connections may call in, which is
        // why it invalidates them all before it returns.
        connection.setExportedObject(std::shared_ptr<ipc::ExportedObject>(this, [](auto) {}));
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ipc::Reply>> held_;
};

TEST(StrandelService, AServiceThatNeverAnswersTheOpenTimesOutToOneDisconnect) {
    auto silent = std::make_shared<SilentService>();
    auto listener = ipc::Listener::anonymous();
    listener->setDelegate(silent);
    listener->resume();
    auto sink = std::make_shared<RecordingSink>();
    // The last argument shortens the wait for the open reply, so the test does not sit through the
    // default timeout.
    auto channel = std::make_shared<StrandelXPCChannel>(ipc::Connection::makeWithEndpoint(listener->endpoint()),
                                                        std::set<std::string>{}, QuickJSBackend::native, 0.2);
    channel->attach(sink);
    ASSERT_TRUE(sink->waitFor("disconnected"));
    // Three states are needed: -1 for no answer yet, 0 for false and 1 for true. A plain bool
    // could not tell a refusal from a callback that never ran.
    std::atomic<int> morphed{-1};  // the answer comes on the connection's queue
    channel->morph("<p/>", [&](bool ok) { morphed = ok; });  // the connection has ended
    ASSERT_TRUE(sink->waitUntil([&] { return morphed != -1; }));
    EXPECT_EQ(morphed, 0);
    channel->close();
    // Counted after the failed morph and the close, so neither of them may add a second disconnect
    // to the one from the timeout.
    EXPECT_EQ(sink->with("disconnected").size(), 1u);
    EXPECT_TRUE(sink->with("died ").empty());
    listener->invalidate();
    silent->invalidateAll();
}

// The service object in this process, over an anonymous listener, and a raw client connection
// whose messages the test writes itself.
struct InProcessService {
    std::shared_ptr<StrandelService> service = std::make_shared<StrandelService>(test::fixtureResources());
    std::shared_ptr<ipc::Listener> listener = ipc::Listener::anonymous();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // The receiver is the object the service calls back on, and it passes what arrives to the sink
    // once bind has joined the two.
    std::shared_ptr<StrandelXPCChannel::Receiver> receiver = std::make_shared<StrandelXPCChannel::Receiver>();
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<ipc::Proxy> proxy;

    // Passing true stands in for a sandbox by switching the self-check off; false leaves the check
    // on. The delegate is set before the listener resumes, and the interfaces, receiver and sink
    // are in place before the connection resumes, so no message can arrive without a handler.
    explicit InProcessService(bool sandboxed = true) {
        // The test process is not sandboxed: only the refusal case runs the self-check.
        service->requiresSandbox = !sandboxed;
        listener->setDelegate(service);
        listener->resume();
        connection = ipc::Connection::makeWithEndpoint(listener->endpoint());
        connection->setRemoteInterface(StrandelXPCInterface::service());
        connection->setExportedInterface(StrandelXPCInterface::client());
        connection->setExportedObject(receiver);
        receiver->bind(sink);
        connection->resume();
        // Calls through this proxy block until the reply has been handled, so the tests can read
        // captured locals on the next line.
        proxy = connection->synchronousRemoteObjectProxy(nullptr);
    }
    ~InProcessService() {
        connection->invalidate();
        listener->invalidate();
    }
    // An empty result means the open was accepted. The starting value "unset" keeps a reply that
    // never came from looking like success. Capturing the local by reference works because the
    // call is synchronous.
    std::optional<std::string> open(const std::string& backend, const std::string& features = "") {
        std::optional<std::string> refusal = "unset";
        proxy->call(StrandelXPCInterface::Service::open, {ipc::IpcValue(features), ipc::IpcValue(backend)},
                    [&](const ipc::IpcArguments& a) { refusal = a.optionalText(0); });
        return refusal;
    }
    // A start has no reply, so its problems can only be seen as diagnostics in the sink, and tests
    // have to wait for them.
    void start(std::vector<uint8_t> config) {
        proxy->send(StrandelXPCInterface::Service::start, {ipc::IpcValue("<p/>"), ipc::IpcValue(ipc::Blob(std::move(config)))});
    }
};

TEST(StrandelSession, OpenRefusalsAndRepeatedOpens) {
    InProcessService s;
    struct Case {
        std::string backend;
        std::optional<std::string> reply;
    };
    // The rows run in order on one connection. "Native" is refused because names are
    // case-sensitive, and it leaves no backend set, so "native" then succeeds. Repeating it is
    // accepted too, but "boxed" conflicts with the backend already chosen.
    const Case cases[] = {
        {"Native", "unknown widget engine backend"},
        {"native", std::nullopt},
        {"native", std::nullopt},  // the first engine stays
        {"boxed", "the widget engine backend is already set"},
    };
    for (auto& c : cases) EXPECT_EQ(s.open(c.backend, "binaryOps"), c.reply) << c.backend;
    EXPECT_EQ(s.service->connectionCount(), 1u);
}

TEST(StrandelSession, StartProblemsComeBackAsDiagnostics) {
    InProcessService s;
    s.start(SandboxRemoteCoding::encode(test::testConfig()));
    // The session has no engine yet, but the diagnostic is about the config: the bytes are decoded
    // before the check for an open engine.
    s.start(std::vector<uint8_t>(12, 'x'));
    ASSERT_TRUE(s.sink->waitFor("diag ", 2));
    EXPECT_EQ(s.sink->with("diag engine-service|"),
              (std::vector<std::string>{"start before open", "unreadable start config (12 bytes)"}));
    EXPECT_EQ(s.open("native"), std::nullopt);
    s.start(std::vector<uint8_t>(12, 'x'));
    // The sink keeps the earlier entries, so the third diagnostic is awaited by the running total
    // and read from the back.
    ASSERT_TRUE(s.sink->waitFor("diag ", 3));
    EXPECT_EQ(s.sink->with("diag engine-service|").back(), "unreadable start config (12 bytes)");
}

TEST(StrandelSession, MorphAndEvaluateBeforeOpenAnswerAtOnce) {
    InProcessService s;
    std::optional<bool> morphed;
    // The outer optional records that a reply came, the inner one holds the result. A reply
    // without a result therefore differs from no reply at all.
    std::optional<std::optional<std::string>> evaluated;
    s.proxy->call(StrandelXPCInterface::Service::morph, {ipc::IpcValue("<p/>")},
                  [&](const ipc::IpcArguments& a) { morphed = a.boolean(0); });
    s.proxy->call(StrandelXPCInterface::Service::evaluate, {ipc::IpcValue("1")},
                  [&](const ipc::IpcArguments& a) { evaluated = a.optionalText(0); });
    EXPECT_EQ(morphed, false);
    ASSERT_TRUE(evaluated);
    EXPECT_FALSE(*evaluated);
}

TEST(StrandelSession, TheSelfCheckRefusesAnUnsandboxedOpen) {
    InProcessService s(false);
    EXPECT_EQ(s.open("native"), "the widget engine service is not sandboxed");
}

}  // namespace
}  // namespace bw
