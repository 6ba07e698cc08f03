// A service taken over by an attacker, launched through the real launcher: what it tries against
// its client and the machine fails, and the client keeps answering.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ipc/Connection.h"
#include "ipc/ServiceLauncher.h"
#include "tests/ipc/EchoProtocol.h"
#include "tests/ipc/HostileProtocol.h"

namespace bw::ipc {
namespace {

using namespace std::chrono_literals;

class Signal {
public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

int64_t statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + std::strlen(name));
    return -1;
}

class SandboxHostileService : public ::testing::Test {
protected:
    void SetUp() override { launcher = ServiceLauncher::make(BW_ECHO_APP_DIR); }
    void TearDown() override {
        for (auto& c : connections) {
            c->invalidate();
            c->queue().sync([] {});
        }
    }

    std::shared_ptr<Connection> connect(const char* name, std::shared_ptr<const Interface> interface) {
        auto connection = Connection::makeWithServiceName(name, launcher);
        connection->setRemoteInterface(std::move(interface));
        connection->setInvalidationHandler([this] { invalidated.raise(); });
        connection->resume();
        connections.push_back(connection);
        return connection;
    }
    std::shared_ptr<Connection> hostile() { return connect(test::hostileServiceName, test::hostileServiceInterface()); }

    // The first reply value of a synchronous call; nothing when the call failed.
    std::optional<IpcValue> call(const std::shared_ptr<Connection>& connection, std::string_view selector,
                                 std::vector<IpcValue> arguments) {
        std::optional<IpcValue> answer;
        connection->synchronousRemoteObjectProxy([&](ConnectionError e) { errors.push_back(e); })
            ->call(selector, std::move(arguments), [&](const IpcArguments& a) { answer = a[0]; });
        return answer;
    }

    // The echo service still answers a call that passes a descriptor.
    bool echoAnswers() {
        auto echo = connect(test::echoServiceName, test::echoServiceInterface());
        UniqueFd file(::memfd_create("passed", MFD_CLOEXEC));
        if (::write(file.get(), "still here", 10) != 10) return false;
        auto answer = call(echo, "readFile:reply:", {FileHandle(std::move(file))});
        return answer && answer->asText() && *answer->asText() == "still here";
    }

    std::shared_ptr<ServiceLauncher> launcher;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<ConnectionError> errors;
    Signal invalidated;
};

// A peer that stops reading fills its socket; our sends must still return at once, and the hung
// peer is timed out.
TEST_F(SandboxHostileService, SendsToAPeerThatStopsReadingNeverBlock) {
    auto connection = hostile();
    connection->setHungPeerTimeout(0.5);
    ASSERT_TRUE(call(connection, "report:reply:", {"home"}));
    auto proxy = connection->remoteObjectProxy(nullptr);
    proxy->send("stopReading", {});
    auto sender = std::async(std::launch::async, [&] {
        const std::string large(16000, 'x');
        for (int i = 0; i < 200; ++i) proxy->call("report:reply:", {large}, [](const IpcArguments&) {});
    });
    const bool returned = sender.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a send blocked on the full socket";
    EXPECT_TRUE(invalidated.waitFor(5s)) << "the hung peer was not timed out";
    if (!returned) connection->invalidate();  // ends the blocked send
    sender.wait();
    EXPECT_TRUE(echoAnswers());
}

// A service that stops reading its control socket must not stall new connections, nor (through
// the launcher's lock) the exits of every other service.
TEST_F(SandboxHostileService, ServiceThatStopsReadingItsControlSocketIsReplaced) {
    auto connection = hostile();
    connection->remoteObjectProxy(nullptr)->send("stopAccepting", {});
    ASSERT_TRUE(call(connection, "report:reply:", {"home"}));
    const pid_t stuck = launcher->processIdentifier(test::hostileServiceName);
    auto connector = std::async(std::launch::async, [&] {
        int made = 0;
        for (int i = 0; i < 1500; ++i) made += launcher->connect(test::hostileServiceName) ? 1 : 0;
        return made;
    });
    ASSERT_EQ(connector.wait_for(10s), std::future_status::ready) << "connecting blocked on the control socket";
    EXPECT_EQ(connector.get(), 1500);
    EXPECT_NE(launcher->processIdentifier(test::hostileServiceName), stuck);
    EXPECT_TRUE(echoAnswers());
}

// Reading the holes of a sealed memfd through a mapping would allocate every page of it.
TEST_F(SandboxHostileService, SparseOutOfLineTextIsRefused) {
    auto connection = hostile();
    const int64_t sharedBefore = statusField("RssShmem:");
    EXPECT_FALSE(call(connection, "sparseText:", {}));
    EXPECT_EQ(errors, std::vector<ConnectionError>{ConnectionError::invalid});
    EXPECT_TRUE(invalidated.waitFor(5s));
    EXPECT_LT(statusField("RssShmem:") - sharedBefore, 64 * 1024) << "kB of shared memory faulted in";
    EXPECT_TRUE(echoAnswers());
}

// Descriptors in flight count against every process of the uid, ours included, once the count
// passes a process's own open-file limit. A service must not be able to get near a usual client's.
TEST_F(SandboxHostileService, DescriptorsLeftInFlightDoNotStopTheClient) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit usual{std::min<rlim_t>(1024, saved.rlim_max), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    auto connection = hostile();
    auto inFlight = call(connection, "fillInFlight:", {});
    ASSERT_TRUE(inFlight);
    EXPECT_LT(*inFlight->asInt64(), int64_t(usual.rlim_cur));
    const pid_t service = launcher->processIdentifier(test::hostileServiceName);
    // The launcher hands a new connection over the control socket with a descriptor.
    EXPECT_TRUE(call(hostile(), "report:reply:", {"home"}));
    EXPECT_EQ(launcher->processIdentifier(test::hostileServiceName), service) << "a healthy service was dropped";
    EXPECT_TRUE(echoAnswers());
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace bw::ipc
