/*
 * Tests the channel that keeps the serving engine in the same process. It goes through the
 * contract suite shared by channels, then through cases of its own: calls before attach, closing,
 * and a complete widget run with a facade on top. The serving engine exists from attach to close,
 * and a test that still needs it after that must hold its own reference.
 */
#include "remote/SandboxLoopbackChannel.h"
#include "remote/RemoteSandboxEngine.h"
#include "tests/remote/ChannelContract.h"

namespace bw {
namespace {

using test::RecordingSink;

// Builds a new, unattached channel on each call, so no state passes from one contract test to the
// next.
std::shared_ptr<SandboxRemoteChannel> makeLoopback(std::set<std::string> features) {
    return std::make_shared<SandboxLoopbackChannel>(std::move(features), test::fixtureResources(), QuickJSBackend::native);
}


}  // namespace

namespace test {
BW_INSTANTIATE_TEST_SUITE_P(Loopback, ChannelContract, ::testing::Values(ChannelKind{"loopback", makeLoopback}),
                            channelKindName);
}

namespace {

TEST(LoopbackChannel, BeforeAttachNothingRunsAndCallbacksFail) {
    SandboxLoopbackChannel channel({}, test::fixtureResources(), QuickJSBackend::native);
    EXPECT_FALSE(channel.serverEngine());
    channel.start("<p/>", test::testConfig());
    std::optional<bool> morphed;
    // The outer optional tells whether the callback ran, the inner one whether it brought a
    // result.
    std::optional<std::optional<std::string>> evaluated;
    channel.morph("<p/>", [&](bool ok) { morphed = ok; });
    channel.evaluateTrusted("1", [&](auto r) { evaluated = r; });
    EXPECT_EQ(morphed, false);  // at once, on the calling thread
    ASSERT_TRUE(evaluated);
    EXPECT_FALSE(*evaluated);
}

TEST(LoopbackChannel, PrewarmUsesTheCreationFeaturesAndCloseIsIdempotent) {
    SandboxLoopbackChannel channel({"binaryOps"}, test::fixtureResources(), QuickJSBackend::native);
    auto sink = std::make_shared<RecordingSink>();
    channel.attach(sink);
    // Closing drops the channel's reference, so this copy keeps the engine alive to be settled at
    // the end.
    auto engine = channel.serverEngine();
    ASSERT_TRUE(engine);
    channel.prewarm();
    EXPECT_TRUE(engine->isPrewarmed());
    EXPECT_EQ(engine->runtimeFeatures(), std::set<std::string>{"binaryOps"});
    channel.close();
    EXPECT_FALSE(channel.serverEngine());
    channel.close();
    test::settle(*engine);
}

// The full round trip: the event runs script in the serving engine, its query goes out to the
// owner, and the answer comes back inside an ops batch.
TEST(LoopbackChannel, AFacadeOverTheLoopbackRunsAWidget) {
    auto owner = std::make_shared<test::RecordingDelegate>();
    auto features = std::set<std::string>{};
    auto channel = std::make_shared<SandboxLoopbackChannel>(features, test::fixtureResources(), QuickJSBackend::native);
    auto facade = RemoteSandboxEngine::create(channel, features, QuickJSBackend::native);
    facade->setDelegate(owner);
    owner->answerQuery = [](const std::string&) { return LayoutQueryAnswer{R"({"width":120})", std::nullopt}; };
    facade->start("<p>w</p>", test::testConfig());
    facade->event(test::jsEvent(R"(t.host("ops", JSON.stringify([{op:"text", v: t.host("query", "{}")}])))"));
    ASSERT_TRUE(owner->waitUntil([&] { return !owner->texts("ops").empty(); }));
    // The owner's {"width":120} is now a string value inside JSON, so its quotes arrive escaped.
    EXPECT_EQ(owner->texts("ops"), std::vector<std::string>{R"([{"op":"text","v":"{\"width\":120}"}])"});
    EXPECT_EQ(owner->texts("query"), std::vector<std::string>{"{}"});
    // Taken before the stop, because the channel gives up the engine when the facade closes it.
    auto inner = channel->serverEngine();
    facade->stop("done");
    ASSERT_TRUE(owner->waitUntil([&] { return !owner->deaths().empty(); }));
    EXPECT_EQ(owner->deaths(), std::vector<std::string>{"done"});
    test::settle(*facade);
    EXPECT_FALSE(channel->serverEngine());
    test::settle(*inner);
}

}  // namespace
}  // namespace bw
