// A hostile service that reads just often enough not to be hung (or not at all), or floods its
// client with calls to answer, is cut off at the first bound it passes, with a log line naming it,
// and the client's memory and descriptors stay within the bounds meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/Connection.h"
#include "ipc/ServiceBundle.h"
#include "ipc/ServiceLauncher.h"
#include "tests/ipc/HostileProtocol.h"
#ifdef BW_STRANDEL_APP_DIR
#include "remote/SandboxRemoteChannel.h"
#include "remote/StrandelXPCChannel.h"
#endif

namespace bw::ipc {
namespace {

using namespace std::chrono_literals;

int64_t residentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

int64_t openDescriptors() {
    std::error_code ec;
    int64_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it)();
         it.increment(ec))
        ++count;
    return count;
}

// The most the client held while a test ran, above what it held before.
class PeakSampler {
public:
    PeakSampler() : bytesBefore_(residentBytes()), descriptorsBefore_(openDescriptors()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                bytes_ = std::max<int64_t>(bytes_, residentBytes() - bytesBefore_);
                descriptors_ = std::max<int64_t>(descriptors_, openDescriptors() - descriptorsBefore_);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~PeakSampler() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int64_t bytes() const { return bytes_; }
    int64_t descriptors() const { return descriptors_; }

private:
    const int64_t bytesBefore_;
    const int64_t descriptorsBefore_;
    std::atomic<int64_t> bytes_{0};
    std::atomic<int64_t> descriptors_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The launcher's notes, as they arrive.
struct Notes {
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;

    bool waitFor(std::string_view needle) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return text.find(needle) != std::string::npos; });
    }
};

struct Attack {
    const char* name;
    // The message that turns the service against this connection.
    const char* selector;
    std::vector<IpcValue> arguments;
    // What the client goes on sending meanwhile: a message of this many bytes (none: 0), again
    // and again, `pause` apart.
    size_t payloadBytes;
    std::chrono::microseconds pause;
    PeerBounds bounds;
    double hungSeconds;
    const char* logged;
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

constexpr int64_t mebibyte = 1 << 20;
// Besides what waits to be sent: the allocator's and the threads' own growth, and the 5 ms the
// sampler may lag.
constexpr int64_t memorySlack = 24 * mebibyte;
constexpr int64_t descriptorSlack = 8;

class HostilePeer : public ::testing::TestWithParam<Attack> {
protected:
    void SetUp() override {
        LaunchOptions options;
        options.serviceLog = [notes = notes](std::string_view service, std::string_view line) {
            std::lock_guard lock(notes->mutex);
            if (service == launcherLogName) notes->text += std::string(line) + "\n";
            notes->changed.notify_all();
        };
        launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, std::move(options));
    }

    std::shared_ptr<Notes> notes = std::make_shared<Notes>();
    std::shared_ptr<ServiceLauncher> launcher;
};

TEST_P(HostilePeer, IsCutOffAtTheBoundItPassesWithTheClientWithinIt) {
    const Attack& attack = GetParam();
    auto connection = Connection::makeWithServiceName(test::hostileServiceName, launcher);
    connection->setRemoteInterface(test::hostileServiceInterface());
    connection->setExportedInterface(test::hostileClientInterface());
    connection->setExportedObject(std::make_shared<MethodTable>(
        MethodTable().on("ask:reply:", [](Invocation& call) { call.reply->send({std::string(512, 'a')}); })));
    connection->setPeerBounds(attack.bounds);
    connection->setHungPeerTimeout(attack.hungSeconds);
    auto invalidated = std::make_shared<std::atomic<bool>>(false);
    connection->setInvalidationHandler([invalidated] { *invalidated = true; });
    connection->resume();
    auto proxy = connection->remoteObjectProxy(nullptr);
    // The service is up before anything is measured.
    proxy->call("report:reply:", {std::string("home")}, [](const IpcArguments&) {});
    ASSERT_TRUE(connection->waitUntilSent(10));

    PeakSampler peak;
    proxy->send(attack.selector, attack.arguments);
    const Blob payload(std::vector<uint8_t>(attack.payloadBytes, 0x5a));
    // Unbounded, the client would hold all of it: ten times the bounds is a clear miss.
    const int64_t giveUpAfter = 10 * std::max<int64_t>(attack.bounds.unsentBytes, 64 * mebibyte);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int64_t sent = 0; !*invalidated && std::chrono::steady_clock::now() < deadline;) {
        if (attack.payloadBytes && sent < giveUpAfter) {
            proxy->send("sink:", {payload});
            sent += int64_t(attack.payloadBytes);
        }
        std::this_thread::sleep_for(attack.payloadBytes ? attack.pause : 10ms);
    }
    peak.finish();
    EXPECT_TRUE(*invalidated) << "never cut off";
    EXPECT_TRUE(notes->waitFor(std::string(test::hostileServiceName) + ": connection cut off: "));
    EXPECT_TRUE(notes->waitFor(attack.logged)) << notes->text;
    {
        std::lock_guard lock(notes->mutex);
        EXPECT_EQ(notes->text.find("connection cut off"), notes->text.rfind("connection cut off")) << "logged twice";
    }
    EXPECT_LT(peak.bytes(), attack.bounds.unsentBytes + memorySlack);
    EXPECT_LE(peak.descriptors(), attack.bounds.unsentDescriptors + descriptorSlack);
    connection->queue().sync([] {});
}

PeerBounds withBytes(int64_t bytes) { return {.unsentBytes = bytes}; }

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostilePeer,
    ::testing::Values(
        // Empties its socket every 300 ms: never hung, while what waits for it grows.
        Attack{"slowReader", "readSlowly:", {int64_t(300)}, 1024, 0us, withBytes(mebibyte), 10, "(unsent-bytes bound)"},
        // Reads nothing: cut off by what waits long before the hung-peer bound.
        Attack{"deafPeer", "stopReading", {}, 1024, 0us, withBytes(mebibyte), 60, "(unsent-bytes bound)"},
        // Reads nothing while little is sent: the hung-peer bound, with its own line.
        Attack{"hungPeer", "stopReading", {}, 1024, 1ms, {}, 0.5,
               "took nothing it was sent for 0.5 s (hung-peer bound)"},
        // Out-of-line values hold a memfd each.
        Attack{"memfds", "readSlowly:", {int64_t(300)}, 20000, 0us, {.unsentDescriptors = 8}, 10,
               "more than 8 descriptors would wait to be sent (unsent-descriptors bound)"},
        // Calls the client answers at once, whose answers then wait for the slow reader.
        Attack{"queryFlood", "flood:", {std::string("ask:reply:"), int64_t(300)}, 0, 0us, {.unansweredQueries = 64}, 10,
               "more than 64 of the peer's calls would wait for their replies to go (unanswered-queries bound)"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef BW_STRANDEL_APP_DIR
// The library's own channel to the widget service, under the bounds it ships with, against a service
// that floods it with layout queries and reads slowly.
TEST(HostileWidgetService, FloodingTheClientChannelWithQueriesIsCutOff) {
    auto notes = std::make_shared<Notes>();
    LaunchOptions options;
    options.serviceLog = [notes](std::string_view service, std::string_view line) {
        std::lock_guard lock(notes->mutex);
        if (service == launcherLogName) notes->text += std::string(line) + "\n";
        notes->changed.notify_all();
    };
    auto launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, std::move(options));
    auto connection = Connection::makeWithServiceName(test::hostileServiceName, launcher);
    auto disconnected = std::make_shared<std::atomic<bool>>(false);
    struct Sink : QuietSandboxRemoteSink {
        std::shared_ptr<std::atomic<bool>> disconnected;
        void remoteDisconnected() override { *disconnected = true; }
    };
    auto sink = std::make_shared<Sink>();
    sink->disconnected = disconnected;
    PeakSampler peak;
    {
        StrandelXPCChannel channel(connection, {}, QuickJSBackend::native, 120);
        channel.attach(sink);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!*disconnected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        peak.finish();
        EXPECT_TRUE(*disconnected) << "never cut off";
        connection->queue().sync([] {});
    }
    const PeerBounds shipped;
    EXPECT_TRUE(notes->waitFor("connection cut off: more than " + std::to_string(shipped.unansweredQueries) +
                               " of the peer's calls would wait for their replies to go (unanswered-queries bound)"))
        << notes->text;
    EXPECT_LT(peak.bytes(), shipped.unsentBytes + memorySlack);
    EXPECT_LE(peak.descriptors(), shipped.unsentDescriptors + descriptorSlack);
}
#endif

}  // namespace
}  // namespace bw::ipc
