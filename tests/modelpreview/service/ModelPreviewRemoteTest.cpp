// The client against a scripted service in this process: its replies, deadlines and lost connections.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ipc/Listener.h"
#include "modelpreview/client/ModelPreviewRemote.h"
#include "modelpreview/client/OrreryInterface.h"
#include "tests/ipc/AcceptingDelegate.h"
#include "tests/modelpreview/service/RemoteOutcomes.h"

namespace bw {
namespace {

using Kind = ModelPreviewRemoteError::Kind;

// Accepts every connection and keeps each request's reply for the test to answer.
class ScriptedService : public ipc::test::AcceptingDelegate {
public:
    // One call that has arrived but is not yet answered. Holding the reply keeps the call open
    // until the test sends something or the connection ends.
    struct Request {
        std::string extension;
        std::shared_ptr<ipc::Reply> reply;
    };
    // The index counts requests from zero in order of arrival, across connections, and nothing is
    // removed from the list. After ten seconds without the request the expectation fails and an
    // empty Request with a null reply comes back.
    Request waitForRequest(size_t i) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() > i; }));
        return requests_.size() > i ? requests_[i] : Request{};
    }

protected:
    void prepare(ipc::Connection& connection) override {
        auto methods = std::make_shared<ipc::MethodTable>();
        // The handler only stores the call and returns, so the test decides when, and whether, the
        // client gets its answer. Argument 1 of the import call is the extension.
        methods->on(std::string(OrreryInterface::importSelector), [this](ipc::Invocation& call) {
            // Requests arrive while the test may be waiting in waitForRequest, so both sides take
            // the same mutex.
            std::lock_guard lock(mutex_);
            requests_.push_back({call.arguments.text(1), call.reply});
            changed_.notify_all();
        });
        connection.setExportedInterface(OrreryInterface::make());
        connection.setExportedObject(methods);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Request> requests_;
};

class ModelPreviewRemoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The delegate is set before the listener resumes, so that the first connection already
        // finds the scripted service.
        listener->setDelegate(service);
        listener->resume();
        model = std::filesystem::temp_directory_path() / ("remote-test-" + std::to_string(::getpid()) + ".obj");
        std::ofstream(model) << "v 0 0 0\n";
        ModelPreviewRemote::Options options;
        // Connects to the listener in this process instead of launching a service by name; the
        // name given to make below is never looked up.
        options.makeConnection = [this] { return ipc::Connection::makeWithEndpoint(listener->endpoint()); };
        options.clock = &clock;
        remote = ModelPreviewRemote::make("org.bw.tests.Scripted", timeout, options);
    }
    void TearDown() override {
        // Ends the connections while the fixture's members still exist, since the handlers refer
        // to the service and the completions to outcomes.
        service->invalidateAll();
        std::filesystem::remove(model);
    }

    void import() { remote->importModel(model.string(), "obj", outcomes.completion()); }

    // Measured on the manual clock, so a deadline passes only when a test advances the clock and
    // no test has to sit through 30 seconds.
    double timeout = 30;
    // The remote's queue thread can still read its clock after the test's objects are gone (the
    // remote ends with the last reference to it), so the clock lives as long as the process.
    ManualClock& clock = *[] {
        // Shared by the tests of one process and not reset between them: time goes on from where
        // the last test left it, so tests should move it by amounts and not rely on its reading.
        static auto* const processClock = new ManualClock;
        return processClock;
    }();
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    std::shared_ptr<ipc::Listener> listener = ipc::Listener::anonymous();
    std::filesystem::path model;
    std::shared_ptr<ModelPreviewRemote> remote;
    test::RemoteOutcomes outcomes;
};


TEST_F(ModelPreviewRemoteTest, WithoutServiceNameEveryCallIsUnavailableAtOnce) {
    auto disabled = ModelPreviewRemote::make(std::nullopt, timeout);
    EXPECT_FALSE(disabled->isAvailable());
    // A path that does not exist: the file system is not consulted.
    disabled->importModel("/nonexistent/model.obj", "obj", outcomes.completion());
    // The count is read without waiting, which also checks that the completion ran before
    // importModel returned.
    ASSERT_EQ(outcomes.count(), 1u);
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::of(Kind::unavailable));
}

TEST_F(ModelPreviewRemoteTest, AFileThatCannotBeOpenedIsUnreadableAtOnce) {
    remote->importModel("/nonexistent/model.obj", "obj", outcomes.completion());
    ASSERT_EQ(outcomes.count(), 1u);
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::of(Kind::unreadable));
    // The file is opened before a connection is made, so a bad path does not even wake the
    // service.
    EXPECT_EQ(service->connectionCount(), 0u);
}

TEST_F(ModelPreviewRemoteTest, RepliesBecomeBytesOrTheServiceError) {
    // The two optionals are the two parts of the service's reply. An empty string still counts as
    // bytes and gives an empty blob, while a reply with neither part is a service error with an
    // empty text.
    struct Case {
        std::optional<std::string> bytes;
        std::optional<std::string> text;
        ModelPreviewRemote::Result expected;
    } cases[] = {
        {"BXM3", std::nullopt, ipc::Blob(std::string_view("BXM3"))},
        {"BXM3", "failed", ipc::Blob(std::string_view("BXM3"))},  // bytes win over a text
        {std::string(), std::nullopt, ipc::Blob()},
        {std::nullopt, "tooLarge", unexpected(ModelPreviewRemoteError::service("tooLarge"))},
        {std::nullopt, std::nullopt, unexpected(ModelPreviewRemoteError::service(""))},
    };
    size_t i = 0;
    for (const auto& c : cases) {
        import();
        auto request = service->waitForRequest(i);
        EXPECT_EQ(request.extension, "obj");
        std::optional<ipc::Blob> bytes;
        // Built through an optional so that empty bytes and absent bytes stay different in the
        // reply.
        if (c.bytes) bytes = ipc::Blob(std::string_view(*c.bytes));
        request.reply->send({bytes, c.text});
        // Request i is answered first, then i is raised to the number of outcomes due; the new
        // outcome is therefore at i - 1.
        ASSERT_TRUE(outcomes.waitFor(++i));
        EXPECT_EQ(outcomes.at(i - 1), c.expected) << i;
    }
    EXPECT_EQ(service->connectionCount(), 1u);  // one cached connection for every call
}

TEST_F(ModelPreviewRemoteTest, AReplyAfterTheDeadlineIsIgnored) {
    import();
    auto request = service->waitForRequest(0);
    // The request has arrived, so its deadline is 30 from now at the latest; advancing by 31
    // passes it.
    clock.advance(timeout + 1);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::of(Kind::timeout));
    request.reply->send({ipc::Blob(std::string_view("late")), ipc::IpcValue()});

    // A later call completes on its own; the late reply never completed the first one again.
    import();
    service->waitForRequest(1).reply->send({ipc::Blob(std::string_view("next")), ipc::IpcValue()});
    ASSERT_TRUE(outcomes.waitFor(2));
    // Waiting for the clock to run out of work gives a second completion of the first call the
    // chance to show up before the count is read.
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(outcomes.count(), 2u);
    EXPECT_EQ(outcomes.at(1), ModelPreviewRemote::Result(ipc::Blob(std::string_view("next"))));
}

TEST_F(ModelPreviewRemoteTest, ATimeoutEndsItsConnectionForEveryCallOnIt) {
    import();
    service->waitForRequest(0);
    // With a timeout of 30 the first call is due at 30. The clock goes to 20, the second call
    // starts there and is due at 50, and the next advance of 15 gives 35: past the first deadline,
    // short of the second.
    clock.advance(timeout * 2 / 3);
    import();
    service->waitForRequest(1);
    clock.advance(timeout / 2);  // only the first call is past its deadline
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::of(Kind::timeout));
    // The second call was still in time; it fails with connection because the first one's timeout
    // took their shared connection down.
    EXPECT_EQ(outcomes.errorAt(1), ModelPreviewRemoteError::of(Kind::connection));

    // The next import makes a new connection.
    import();
    service->waitForRequest(2).reply->send({ipc::Blob(std::string_view("BXM3")), ipc::IpcValue()});
    ASSERT_TRUE(outcomes.waitFor(3));
    EXPECT_TRUE(outcomes.at(2));
    EXPECT_EQ(service->connectionCount(), 2u);
}

TEST_F(ModelPreviewRemoteTest, AConnectionLostBeforeTheReplyFailsItsCalls) {
    import();
    import();
    // The second request's arrival means that both have been received, so both calls are pending
    // when the connection goes.
    service->waitForRequest(1);
    // This is the service's end of the connection; the client learns of the loss only through its
    // own end.
    auto first = service->connection(0);
    ASSERT_TRUE(first);
    first->invalidate();
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::of(Kind::connection));
    EXPECT_EQ(outcomes.errorAt(1), ModelPreviewRemoteError::of(Kind::connection));
    // Their deadlines find nothing left to complete.
    clock.advance(timeout + 1);
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(outcomes.count(), 2u);
}

TEST_F(ModelPreviewRemoteTest, ARemoteWithoutReachableServiceFailsWithConnection) {
    ModelPreviewRemote::Options options;
    // No makeConnection here, so the remote has to go through the launcher, which finds no service
    // in this folder. The model itself is readable, which keeps this case apart from unreadable,
    // and a name is given, which keeps it apart from unavailable.
    options.launcher = ipc::ServiceLauncher::make("/nonexistent");
    options.clock = &clock;
    auto orphan = ModelPreviewRemote::make("org.bw.tests.Nowhere", timeout, options);
    orphan->importModel(model.string(), "obj", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::of(Kind::connection));
}

}  // namespace
}  // namespace bw
