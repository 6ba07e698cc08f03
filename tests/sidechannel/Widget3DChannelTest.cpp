/*
 * Checks a channel that refuses to install 3D into a script context yet still handles limits,
 * arguments and renderer hooks. Connecting a renderer that hosts layers gives it two hooks, one
 * that looks up a layer by token and one that hears of surface changes; with no surfaces, lookups
 * give null. The channel and the renderer hold each other weakly, so either may go first.
 * Destroying the channel marks it at once, but the hooks are removed in the renderer's own
 * context, which some tests play by hand.
 */
#include "WidgetSandbox/hosting/sidechannel/Widget3DChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "WidgetSandbox/hosting/sidechannel/Widget3DArgument.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "platform/MainQueue.h"
#include "tests/hosting/RecordingRenderer.h"

namespace bw {
namespace {

struct TestBackend final : Widget3DBackend {};

// A renderer whose page hosts layers.
struct TestRenderer : test::RecordingRenderer, SurfaceHostingRenderer {};

// The same, running on a host executor that the test plays.
struct ScheduledTestRenderer final : TestRenderer, ScheduledRenderer {};

// Passes no limits, so the channel has the defaults that LimitsAreClamped checks: 4 surfaces and
// 64 MiB per call.
std::shared_ptr<Widget3DChannel> makeChannel() {
    return Widget3DChannel::make(std::make_shared<TestBackend>());
}

TEST(Widget3DChannel, TokensAreCanonicalDecimalsUpToAMillion) {
    struct Case {
        const char* token;
        std::optional<std::int64_t> number;
    };
    const Case cases[] = {
        {"7", 7},           {"42", 42},          {"1000000", 1000000}, {"1", 1},
        {"1000001", {}},    {"9999999", {}},     {"", {}},             {"0", {}},
        {"007", {}},        {"+7", {}},          {"-7", {}},           {" 7", {}},
        {"7 ", {}},         {"12345678", {}},    {"1e3", {}},          {"0x10", {}},
        {"\u0663", {}},     {"-", {}},           {"+", {}},            {"00000001", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Widget3DChannel::surfaceNumber(c.token), c.number) << c.token;
}

TEST(Widget3DChannel, LimitsAreClamped) {
    struct Case {
        std::int64_t surfaces, bytes;
        std::int64_t keptSurfaces, keptBytes;
    };
    // Surfaces are kept within 0 to 16 and bytes within 0 to 67108864, which is 64 MiB. So 100
    // surfaces become 16, -5 bytes become 0, and 67108865 bytes lose the one that is too many.
    // Zero is a valid setting for both and is not replaced by the default.
    const Case cases[] = {
        {100, -5, 16, 0},
        {4, 67108864, 4, 67108864},
        {-1, std::int64_t{1} << 40, 0, 67108864},
        {16, 67108865, 16, 67108864},
        {0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        auto channel = Widget3DChannel::make(std::make_shared<TestBackend>(), c.surfaces, c.bytes);
        EXPECT_EQ(channel->maxSurfaces(), c.keptSurfaces) << c.surfaces;
        EXPECT_EQ(channel->maxBytesPerCall(), c.keptBytes) << c.bytes;
    }
    auto defaults = makeChannel();
    EXPECT_EQ(defaults->maxSurfaces(), 4);
    EXPECT_EQ(defaults->maxBytesPerCall(), 64 * 1024 * 1024);
}

TEST(Widget3DChannel, ArgumentsReadNumbersSafely) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Widget3DArgument argument;
        std::optional<double> number;
        std::int64_t integer;
    };
    // number() returns finite values unchanged, and integer() cuts towards zero and clamps to a
    // billion either way: -7.9 gives -7 and 2.9e9 gives 1000000000. Converting an out-of-range
    // double or a NaN to an integer directly is undefined in C++. Non-finite values and other
    // types give no number and integer 0; the string "12" is not parsed.
    const Case cases[] = {
        {{2.9e9}, 2.9e9, 1000000000},
        {{-2.9e9}, -2.9e9, -1000000000},
        {{-7.9}, -7.9, -7},
        {{7.9}, 7.9, 7},
        {{nan}, {}, 0},
        {{inf}, {}, 0},
        {{-inf}, {}, 0},
        {{std::string("12")}, {}, 0},
        {{std::monostate{}}, {}, 0},
        {{Widget3DBytes{}}, {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.argument.number(), c.number);
        EXPECT_EQ(c.argument.integer(), c.integer);
    }
    const std::uint16_t words[] = {1, 2};
    // The length counts bytes, not elements: two 16-bit words make 4.
    const Widget3DBytes bytes{words, 4, Widget3DBytes::Kind::uint16};
    EXPECT_EQ(Widget3DArgument{bytes}.bytes(), bytes);
    EXPECT_EQ(Widget3DArgument{1.0}.bytes(), std::nullopt);
}

TEST(Widget3DChannel, BytesCopyOnlyWhatTheyBorrow) {
    const std::uint8_t data[] = {9, 8, 7, 6};
    // Only 3 of the 4 bytes are in the range, so the last one must not show up in the copy.
    EXPECT_EQ((Widget3DBytes{data, 3, Widget3DBytes::Kind::other}.copy()),
              (std::vector<std::uint8_t>{9, 8, 7}));
    // An empty range never reads its pointer, whatever it holds.
    const void* dangling = reinterpret_cast<const void*>(std::uintptr_t{0x10});
    EXPECT_TRUE((Widget3DBytes{dangling, 0, Widget3DBytes::Kind::float32}.copy().empty()));
    // A negative length counts as empty; turned into an unsigned size it would become a huge read.
    EXPECT_TRUE((Widget3DBytes{dangling, -4, Widget3DBytes::Kind::float32}.copy().empty()));
}

TEST(Widget3DChannel, InstallRefusesWithOneDiagnostic) {
    // The engine factory can only fail, so install has to reach its refusal without a working
    // engine.
    QuickJSContext context(QuickJSBackend::native, [] {
        return Expected<std::shared_ptr<QuickJSEngine>, QuickJSError>(
            unexpected(QuickJSError::engineFault("not needed")));
    });
    auto channel = makeChannel();
    channel->install(context);  // no sink: silent
    std::vector<std::pair<std::string, std::string>> diags;
    channel->setOnDiag([&](const std::string& code, const std::string& detail) {
        diags.emplace_back(code, detail);
    });
    channel->install(context);
    // Exactly one entry shows that the first install's refusal was dropped and not kept for the
    // sink that was set later.
    EXPECT_EQ(diags, (std::vector<std::pair<std::string, std::string>>{
                         {"3d", "not available in release builds"}}));
    EXPECT_EQ(channel->surfaceCount(), 0);
}

TEST(Widget3DChannel, RendererHooksFindNoSurfaces) {
    auto channel = makeChannel();
    auto renderer = std::make_shared<TestRenderer>();
    channel->connect(renderer);
    ASSERT_TRUE(renderer->layerForSurface);
    ASSERT_TRUE(renderer->onSurfaceChange);
    // Valid tokens without a surface and malformed ones give the same null, so a renderer needs no
    // check of its own before it asks.
    for (const char* token : {"1", "1000000", "1000001", "abc"})
        EXPECT_EQ(renderer->layerForSurface(token), nullptr) << token;
    // A change reported for an unknown surface must not create one, which the count of 0 below
    // confirms.
    renderer->onSurfaceChange("1", true, 100, 100, 2);
    channel->setVisible(false);
    channel->setVisible(true);
    EXPECT_EQ(channel->surfaceCount(), 0);
    for (std::int64_t n : {0, 1, 4, 1000000}) EXPECT_EQ(channel->surface(n), nullptr);
}

TEST(Widget3DChannel, HoldsItsRendererWeaklyAndIsHeldWeakly) {
    auto channel = makeChannel();
    auto renderer = std::make_shared<TestRenderer>();
    std::weak_ptr<TestRenderer> watched = renderer;
    channel->connect(renderer);
    // This copy of the hook outlives both the renderer it came from and, further down, the
    // channel.
    auto hook = renderer->layerForSurface;
    renderer.reset();
    // The local reference was the last one, so expiry proves that neither the channel nor the
    // copied hook keeps the renderer alive.
    EXPECT_TRUE(watched.expired());

    auto second = std::make_shared<TestRenderer>();
    std::weak_ptr<Widget3DChannel> watchedChannel = channel;
    channel->connect(second);
    channel.reset();
    // The second renderer still has its hooks here, so expiry shows that they hold the channel
    // weakly. Calling them afterwards must give null or do nothing.
    EXPECT_TRUE(watchedChannel.expired());
    EXPECT_EQ(second->layerForSurface("1"), nullptr);
    second->onSurfaceChange("1", true, 10, 10, 1);
    EXPECT_EQ(hook("1"), nullptr);
}

TEST(Widget3DChannel, HooksOnlyRenderersThatHostLayers) {
    auto channel = makeChannel();
    auto plain = std::make_shared<test::RecordingRenderer>();
    // A renderer that cannot host layers, or none at all, is passed over, and the channel can
    // still connect to a suitable one afterwards.
    channel->connect(plain);
    channel->connect(nullptr);
    auto hosting = std::make_shared<TestRenderer>();
    channel->connect(hosting);
    EXPECT_TRUE(hosting->layerForSurface);
    EXPECT_TRUE(hosting->onSurfaceChange);
}

TEST(Widget3DChannel, DestroyTearsDownOnceInTheRenderersContext) {
    auto channel = makeChannel();
    auto renderer = std::make_shared<ScheduledTestRenderer>();
    bool current = false;
    std::vector<std::function<void()>> posted;
    // The test plays the host executor: current says whether the caller is in the renderer's
    // context, and posted collects work until the test runs it.
    renderer->scheduleIsCurrent = [&] { return current; };
    renderer->scheduleAsync = [&](std::function<void()> work) { posted.push_back(std::move(work)); };
    channel->connect(renderer);
    channel->destroy();
    EXPECT_TRUE(channel->isDestroyed());
    // The channel counts as destroyed at once, but the detach is only queued.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(renderer->layerForSurface);  // not yet: the detach waits for the renderer's context
    posted.front()();
    EXPECT_FALSE(renderer->layerForSurface);
    EXPECT_FALSE(renderer->onSurfaceChange);

    // A marker hook takes the place of the removed one. If the second destroy detached again, it
    // would wipe the marker or post more work.
    renderer->layerForSurface = [](const std::string&) { return nullptr; };
    channel->destroy();
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_TRUE(renderer->layerForSurface);

    auto late = std::make_shared<TestRenderer>();
    // A destroyed channel must not hook a new renderer, since nothing would remove the hooks
    // later: its one teardown has already run.
    channel->connect(late);
    EXPECT_FALSE(late->layerForSurface);
    EXPECT_FALSE(late->onSurfaceChange);

    // In the renderer's context the detach runs at once.
    auto again = makeChannel();
    current = true;
    // Connecting replaces the marker left above, so the empty hook at the end comes from this
    // channel's detach. The posted count stays at 1 because nothing had to be queued.
    again->connect(renderer);
    again->destroy();
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_FALSE(renderer->layerForSurface);
}

TEST(Widget3DChannel, DestroyOffTheMainThreadDetachesOnTheMainQueue) {
    // The cast gives access to the run loop, which the test has to pump itself.
    auto queue = std::dynamic_pointer_cast<RunLoopMainQueue>(MainQueue::shared());
    ASSERT_TRUE(queue);
    auto channel = makeChannel();
    auto renderer = std::make_shared<TestRenderer>();
    channel->connect(renderer);
    // The renderer has no executor of its own, so the detach goes to the main queue. Joining first
    // means that destroy has returned, and the hook that is still set shows that it did not touch
    // the renderer from the other thread.
    std::thread([&] { channel->destroy(); }).join();
    EXPECT_TRUE(renderer->layerForSurface);
    queue->loop().runUntilIdle();
    EXPECT_FALSE(renderer->layerForSurface);
    EXPECT_FALSE(renderer->onSurfaceChange);
}

}  // namespace
}  // namespace bw
