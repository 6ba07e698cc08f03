// The client's receiver of the service's messages: payloads over their byte limits, or that do not
// decode, never reach the sink; batches are reported once as a protocol violation and dropped whole,
// statistics silently, and the receiver keeps delivering afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/SandboxRemoteCoding.h"
#include "remote/StrandelXPCChannel.h"
#include "remote/StrandelXPCInterface.h"
#include "remote/StrandelXPCProtocol.h"
#include "tests/remote/RemoteTestSupport.h"

namespace bw {
namespace {

namespace Client = StrandelXPCInterface::Client;
namespace Coding = SandboxRemoteCoding;
using ipc::Blob;
using ipc::IpcValue;

// Hands the receiver a message directly, so the tests need no running service and choose the
// payload sizes freely.
void deliver(StrandelXPCChannel::Receiver& receiver, std::string_view selector, std::vector<IpcValue> values) {
    ipc::Invocation invocation{std::string(selector), ipc::IpcArguments(std::move(values)), nullptr};
    receiver.invoke(invocation);
}

// The content is plain zeros, so the cases differ by length alone.
Blob zeros(size_t bytes) { return Blob(std::vector<uint8_t>(bytes, 0)); }

// An ops message is refused for its canvas payload, a binary one for any of its three blobs, and
// both leave one fixed report in the sink.
TEST(ClientReceiver, PayloadsOverTheirLimitsAreDropped) {
    const std::string canvasViolation = "diag protocol-violation|malformed canvas payload from the engine";
    const std::string binaryViolation = "diag protocol-violation|malformed binary ops from the engine";
    struct Case {
        const char* name;
        std::string_view selector;
        std::vector<IpcValue> values;
        std::string recorded;  // what the sink sees; empty: nothing
    };
    // The sizes sit just past each edge. A binary word takes 4 bytes, so one word over is 4 bytes
    // more; a statistic takes 8, so 8 * 10 + 3 = 83 bytes is no whole number of them. The 3-byte
    // canvas blob is within its limit but cannot be decoded.
    const std::vector<Case> cases = {
        {"canvas blob one byte over", Client::ops, {IpcValue("[]"), zeros(Coding::maxCanvasBlobBytes + 1)},
         canvasViolation},
        {"canvas blob cut short", Client::ops, {IpcValue("[]"), zeros(3)}, canvasViolation},
        {"binary words one word over", Client::binaryOps,
         {zeros(Coding::maxBinaryWords * 4 + 4), zeros(0), IpcValue()}, binaryViolation},
        {"binary strings one byte over", Client::binaryOps,
         {zeros(0), zeros(Coding::maxBinaryStringBytes + 1), IpcValue()}, binaryViolation},
        {"binary canvas one byte over", Client::binaryOps,
         {zeros(0), zeros(0), zeros(Coding::maxCanvasBlobBytes + 1)}, binaryViolation},
        {"statistics over their count", Client::stats, {zeros((StrandelXPCInterface::maxStatsDoubles + 1) * 8)}, ""},
        {"statistics of a ragged length", Client::stats, {zeros(8 * 10 + 3)}, ""},
    };
    for (const auto& c : cases) {
        // A fresh sink and receiver for each case, so that the whole record can be compared.
        auto sink = std::make_shared<test::RecordingSink>();
        auto receiver = std::make_shared<StrandelXPCChannel::Receiver>();
        ASSERT_TRUE(receiver->bind(sink));
        deliver(*receiver, c.selector, c.values);
        // Still bound and delivering: a batch within the limits comes through.
        deliver(*receiver, Client::ops, {IpcValue("[1]"), IpcValue()});
        // Comparing the full list also catches a second report, or part of a refused batch getting
        // through.
        std::vector<std::string> expected;
        if (!c.recorded.empty()) expected.push_back(c.recorded);
        expected.push_back("ops [1]|0");
        EXPECT_EQ(sink->entries(), expected) << c.name;
    }
}

// The limits are inclusive: exactly maxBinaryWords * 4 bytes pass, and the sink records the word
// count, not the byte count.
TEST(ClientReceiver, PayloadsAtTheirLimitsAreDelivered) {
    auto sink = std::make_shared<test::RecordingSink>();
    auto receiver = std::make_shared<StrandelXPCChannel::Receiver>();
    ASSERT_TRUE(receiver->bind(sink));
    deliver(*receiver, Client::binaryOps, {zeros(Coding::maxBinaryWords * 4), zeros(0), IpcValue()});
    // Uses the real encoder on default statistics, which gives a length that the receiver must be
    // able to decode.
    std::vector<double> stats = Coding::encode(SandboxStats{});
    deliver(*receiver, Client::stats, {Blob(StrandelXPCInterface::encodeDoubles(stats))});
    // The sink records that statistics came, not their values, so this checks delivery and order
    // only.
    EXPECT_EQ(sink->entries(),
              (std::vector<std::string>{"binary " + std::to_string(Coding::maxBinaryWords), "stats"}));
}

}  // namespace
}  // namespace bw
