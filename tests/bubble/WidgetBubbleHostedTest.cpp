// Bubbles and the preparer over real widget hosts (a fixture engine, a recording renderer and a
// pass-through validator): what the host publishes reaches them, and a background boot moves to the
// main thread on adoption unless hosts stay off it.
#include "WidgetSandbox/hosting/app/BubbleHosting.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/app/WidgetLibraryConfiguration.h"
#include "tests/bubble/OneSeatSpace.h"
#include "tests/hosting/HostTestSupport.h"

namespace bw {
namespace {

using test::HostFixture;
using test::RecordingRenderer;
using test::runMainUntil;

// The initialiser runs before the first test body, so the main queue is in place by the time a
// host sends work to it and runMainUntil waits for that work.
const auto mainQueue = MainQueueGLib::install();

const char* ready = R"({"type":"ready"})";
// The page's word that a batch is drawn. It is separate from the size message: a preparation that
// has content but not this message is still not ready.
const char* rendered = R"({"type":"result","qid":-1})";

// Runs out what hosts on the preparer's queues and the main queue still have to do, so nothing of a
// test is left running on those queues (which live as long as the process) when the process ends.
void settlePreparerQueues() {
    // Two rounds, because main queue work run at the end of the first may hand new work to the
    // preparer's queues, which the second then waits for.
    for (int round = 0; round < 2; ++round) {
        // An empty sync returns only when the work queued before it on that queue is done. Going
        // round twice the queue count visits every queue if they are handed out in turn: 3 queues
        // give 6 syncs. With no queues counted, the floor of 1 still gives 2.
        for (std::int64_t i = 0; i < 2 * std::max<std::int64_t>(WidgetPreparer::queueCount(), 1); ++i)
            WidgetPreparer::nextQueue().sync([] {});
        test::runMainPending();
    }
}

// Matches the start of the raw text, so a message counts only if "type" is its first key and is
// written without spaces.
bool sentOps(const RecordingRenderer& renderer) {
    for (const auto& message : renderer.sent())
        if (message.starts_with(R"({"type":"ops")")) return true;
    return false;
}

using test::OneSeat;

// A renderer that notes the threads its host wires and loads it on.
class ThreadNotingRenderer final : public RecordingRenderer {
public:
    // Both overrides note the calling thread and then forward to the base class, so the renderer
    // still records and delivers messages like the others.
    void setOnMessage(MessageHandler handler) override {
        note();
        RecordingRenderer::setOnMessage(std::move(handler));
    }
    void load() override {
        note();
        RecordingRenderer::load();
    }
    // Returns a copy made under the lock, so the test can compare it while a host's queue may
    // still be adding to the set.
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(threadsLock_);
        return threads_;
    }

private:
    void note() {
        std::lock_guard lock(threadsLock_);
        threads_.insert(std::this_thread::get_id());
    }
    // Mutable because threads() is const and still has to lock.
    mutable std::mutex threadsLock_;
    std::set<std::thread::id> threads_;
};

// Finds an executor's thread by running a task there. The caller blocks for the answer, so an
// executor whose work needs the calling thread to turn a loop would never answer.
std::thread::id threadOf(WidgetExecutor& executor) {
    std::promise<std::thread::id> id;
    executor.async([&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

// A renderer whose snapshot is the image a test sets.
class PicturedRenderer final : public RecordingRenderer {
public:
    // Left unset, it makes the snapshot answer that there is no image.
    std::optional<Image> picture;
    // Answers at once, on the thread that asked, before the call returns.
    void snapshot(SnapshotCompletion completion) override { completion(picture); }
};

// Gives each test a feed that moves only when told to, one seat and one recording renderer. A test
// makes a bubble, seats it so the feed creates or drops its host, and then plays the page and the
// engine by hand through showContent.
class WidgetBubbleOnHost : public ::testing::Test {
protected:
    HostFixture fixture;
    std::shared_ptr<WidgetFeed> feed = WidgetFeed::make();
    std::shared_ptr<OneSeat> space = std::make_shared<OneSeat>();
    BubbleHosting hosting;

    void SetUp() override {
        // The clock stands still and scheduled or delayed feed work is thrown away, so the feed
        // does not act behind a test's back: its passes come from the update call in seat().
        feed->now = [] { return 50.0; };
        feed->schedule = [](WidgetFeed::Work) {};
        feed->delay = [](double, WidgetFeed::Work) {};
        feed->attach(space);
        hosting.resources = test::fixtureResources();
        // Small enough for a test to exceed: a page that reports 500 must come out as 400.
        hosting.options.maximumHeight = 400;
        // Every host made through this factory gets the same renderer, so these tests run one such
        // host at a time. Background boots take theirs from a shell instead.
        hosting.rendererFactory = [renderer = fixture.renderer](auto, const std::string&, double) {
            return renderer;
        };
    }
    // Runs after a failed assertion too, so an aborted test also leaves the queues settled.
    void TearDown() override { settlePreparerQueues(); }

    std::shared_ptr<WidgetBubble> bubble(WidgetBubble::HostOptions options = {}) {
        auto b = WidgetBubble::make("<p>hi</p>", WidgetTheme::fromScheme("light"), 320, options, feed,
                                    hosting.hostFactory(), hosting.backgroundBoot());
        // Drops the bubble's own delayed work, for the same reason as the feed's.
        b->delay = [](double, std::function<void()>) {};
        return b;
    }
    // Places the bubble as the only seat and runs a feed pass at once. The view spans 0 to 1000,
    // so y = 100 lies inside it, while y = 100000 is far out of reach.
    void seat(const std::shared_ptr<WidgetBubble>& b, double y) {
        b->slot()->locate = [y] { return std::optional<FeedRect>(FeedRect{0, y, 320, 100}); };
        space->seats = {b->slot()};
        feed->update();
    }
    // Gives null both for a missing host and for one that is not an adapter, so callers assert on
    // the result.
    static std::shared_ptr<WidgetHost> realHost(const std::shared_ptr<BubbleHost>& host) {
        auto adapter = std::dynamic_pointer_cast<WidgetHostAdapter>(host);
        return adapter ? adapter->host() : nullptr;
    }
    // The page shows one batch of content at `height` points and reports it drawn.
    static void showContent(WidgetHost& host, RecordingRenderer& renderer, int height) {
        // The order matters: the page is ready, the engine's content goes out, and only once it
        // has been sent does the page answer with its size and the drawn report.
        renderer.post(ready);
        host.engineOps(*host.engine(), R"([{"op":"text","id":1,"text":"a"}])");
        ASSERT_TRUE(runMainUntil([&] { return sentOps(renderer); }));
        renderer.post(R"({"type":"size","height":)" + std::to_string(height) + "}");
        renderer.post(rendered);
    }
};

TEST_F(WidgetBubbleOnHost, FollowsARealHostFromCreationToDrop) {
    // The setting is static and shared by the process, so the test sets it instead of relying on
    // what ran before.
    WidgetExecutor::setStayOffMain(false);
    auto b = bubble();
    int contents = 0;
    b->onContent = [&] { ++contents; };
    seat(b, 100);
    auto host = realHost(b->host());
    ASSERT_TRUE(host);
    fixture.engines.push_back(host->engine());
    EXPECT_TRUE(host->executor()->isMain());

    showContent(*host, *fixture.renderer, 500);  // above the options' maximum
    // The host's news travels through the main queue, so it has to be run before the bubble knows
    // of the content.
    ASSERT_TRUE(runMainUntil([&] { return contents == 1; }));
    EXPECT_EQ(b->height(), 400);
    EXPECT_TRUE(b->hostHasContent());
    // The time to first content differs from run to run, so it is taken from the host itself; the
    // other fields are compared with fixed values.
    EXPECT_EQ(b->host()->diagnostics(), (HostReport{400, true, host->diagnostics().firstContentMs, false}));

    // The feed pass inside seat() lets the host go immediately, but the renderer is destroyed
    // later, through the main queue, hence the wait.
    seat(b, 100000);  // far below: dropped
    EXPECT_EQ(b->host(), nullptr);
    ASSERT_TRUE(runMainUntil([&] { return fixture.renderer->destroys() == 1; }));
    EXPECT_EQ(b->height(), 400);  // the seat keeps its size for the snapshot
}

TEST_F(WidgetBubbleOnHost, DeathIsReportedAsDead) {
    WidgetExecutor::setStayOffMain(false);
    auto b = bubble();
    seat(b, 100);
    auto host = realHost(b->host());
    ASSERT_TRUE(host);
    fixture.engines.push_back(host->engine());
    fixture.renderer->post(ready);
    host->engineDied(*host->engine(), "out of memory");
    // The bubble still holds its host after the death, and the report is read through it. Nothing
    // drops that host here, so the test destroys it itself.
    ASSERT_TRUE(runMainUntil([&] { return b->host()->diagnostics().dead; }));
    host->destroy();
}

TEST_F(WidgetBubbleOnHost, SnapshotsBecomeImagesWithTheirByteSize) {
    struct Case {
        const char* name;
        std::optional<Image> picture;
        std::optional<std::int64_t> bytes;
    };
    // An image without pixels counts as no snapshot, just like a missing one. The last case has 4
    // x 2 = 8 pixels of 4 bytes each, which makes 32 bytes.
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"empty", Image{}, std::nullopt},
        {"4x2", Image{4, 2, 1, std::vector<std::uint8_t>(32, 7)}, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto renderer = std::make_shared<PicturedRenderer>();
        renderer->picture = c.picture;
        auto host = WidgetHost::make("<p>hi</p>", "light", 320, {}, test::fixtureResources(),
                                     [renderer](auto, const std::string&, double) { return renderer; },
                                     WidgetExecutor::make());
        ASSERT_TRUE(host);
        fixture.engines.push_back(host->engine());
        WidgetHostAdapter adapter(host);
        // The outer optional tells whether the completion has run, the inner one whether it
        // brought an image. A single optional could not tell "no answer yet" from "no image".
        std::optional<std::optional<WidgetHostAdapter::Snapshot>> answer;
        adapter.snapshot([&](std::optional<WidgetHostAdapter::Snapshot> s) { answer = std::move(s); });
        ASSERT_TRUE(runMainUntil([&] { return answer.has_value(); }));
        ASSERT_EQ(answer->has_value(), c.bytes.has_value());
        if (c.bytes) {
            EXPECT_EQ((*answer)->second, *c.bytes);
            // The snapshot carries its image as an untyped pointer. It is cast back and compared
            // by value, not by address.
            EXPECT_EQ(*std::static_pointer_cast<Image>((*answer)->first), *c.picture);
        }
        host->destroy();
    }
}

TEST_F(WidgetBubbleOnHost, BackgroundBootIsAdoptedOntoTheMainThreadUnlessHostsStayOffIt) {
    for (bool stayOffMain : {false, true}) {
        SCOPED_TRACE(stayOffMain ? "stay off main" : "move to main");
        auto renderer = std::make_shared<RecordingRenderer>();
        auto configuration = WidgetLibraryConfiguration::current();
        configuration.hosting.stayOffMain = stayOffMain;
        // The source hands shells over as untyped pointers, so the object has to be exactly a
        // WidgetHost::Shell. The requested size is ignored, and each round has its own renderer to
        // count destroys on.
        configuration.preparer.shellSource = [renderer](double, double) -> std::shared_ptr<void> {
            return std::make_shared<WidgetHost::Shell>(WidgetHost::Shell{nullptr, renderer});
        };
        // Declared before the bubble and therefore destroyed after it, so the settings hold for
        // the bubble's whole life in this round.
        WidgetLibraryConfiguration::Scope scope(std::move(configuration));
        WidgetBubble::HostOptions options;
        options.backgroundBoot = true;
        auto b = bubble(options);
        std::shared_ptr<BubbleHost> pending;
        // While the boot is under way the bubble's host() is still null, so this callback is the
        // test's way to the host.
        b->onPendingHost = [&](const std::shared_ptr<BubbleHost>& h) { pending = h; };
        seat(b, 100000);  // within no reach: the test creates it
        ASSERT_TRUE(b->slot()->create());
        auto host = realHost(pending);
        ASSERT_TRUE(host);
        fixture.engines.push_back(host->engine());
        EXPECT_FALSE(host->executor()->isMain());
        EXPECT_EQ(b->host(), nullptr);

        showContent(*host, *renderer, 120);
        // Ready on its queue, then adopted through the main queue.
        ASSERT_TRUE(runMainUntil([&] { return b->host() != nullptr; }));
        EXPECT_EQ(realHost(b->host()), host);
        EXPECT_EQ(b->adoptedHosts(), 1);
        // The one result that differs between the rounds: the same host is adopted in both, but it
        // changes to the main thread only when staying off it is not asked for.
        EXPECT_EQ(host->executor()->isMain(), !stayOffMain);
        EXPECT_EQ(b->height(), 120);
        b->slot()->drop();
        ASSERT_TRUE(runMainUntil([&] { return renderer->destroys() == 1; }));
    }
}

TEST(WidgetPreparerOnHost, TrackedPreparationIsReadyOnceDrawnAndEvictionEndsTheHost) {
    HostFixture fixture;
    BubbleHosting hosting;
    hosting.resources = test::fixtureResources();
    std::vector<std::shared_ptr<ThreadNotingRenderer>> renderers;
    auto shells = WidgetShellPool::make();
    shells->setFactory([&](double) {
        renderers.push_back(std::make_shared<ThreadNotingRenderer>());
        return renderers.back();
    });
    shells->setTargetSize(2);
    shells->prewarm(300);
    ASSERT_TRUE(runMainUntil([&] { return shells->count() == 2; }));
    auto configuration = WidgetLibraryConfiguration::current();
    configuration.preparer.shellSource = shellsFrom(*shells);
    // With room for one outstanding preparation, the second prepare call below pushes out the
    // first.
    configuration.preparer.outstandingLimit = 1;
    // Held in an optional so that the test can end the settings before it drains the pool they
    // draw on.
    std::optional<WidgetLibraryConfiguration::Scope> scope(std::in_place, std::move(configuration));
    WidgetBubble::HostRequest request{"<p>hi</p>", WidgetTheme::fromScheme("dark"), 300, {}};
    // The pool has shells of 300 points only.
    EXPECT_FALSE(WidgetPreparer::prepare(200, request.theme, hosting.hostMaker(request), true));
    auto first = WidgetPreparer::prepare(300, request.theme, hosting.hostMaker(request), true);
    ASSERT_TRUE(first);
    auto host = std::dynamic_pointer_cast<WidgetHostAdapter>(first->host())->host();
    fixture.engines.push_back(host->engine());
    auto renderer = std::dynamic_pointer_cast<ThreadNotingRenderer>(host->rendererObject());
    ASSERT_TRUE(renderer);  // one of the pool's
    // A zero wait only asks whether the preparation is ready.
    EXPECT_FALSE(first->wait(0));
    // Built on its preparer queue: wired and loaded there, not on the caller's thread.
    EXPECT_EQ(renderer->threads(), std::set<std::thread::id>{threadOf(*host->executor())});

    renderer->post(ready);
    host->engineOps(*host->engine(), R"([{"op":"text","id":1,"text":"a"}])");
    ASSERT_TRUE(runMainUntil([&] { return sentOps(*renderer); }));
    renderer->post(R"({"type":"size","height":90})");
    EXPECT_FALSE(first->wait(0.05));  // content, but not yet drawn
    renderer->post(rendered);
    // Blocking this thread is possible because the host works on its own queue and can take in the
    // drawn report meanwhile.
    EXPECT_TRUE(first->wait(10));
    EXPECT_EQ(first->height(), 90);
    // The pool's factory is given only a width, so the theme has to come with the request; it must
    // reach the renderer exactly once.
    EXPECT_EQ(renderer->themes(), std::vector<std::string>{"dark"});

    auto second = WidgetPreparer::prepare(300, request.theme, hosting.hostMaker(request), true);
    ASSERT_TRUE(second);
    auto secondHost = std::dynamic_pointer_cast<WidgetHostAdapter>(second->host())->host();
    fixture.engines.push_back(secondHost->engine());
    auto secondRenderer = std::dynamic_pointer_cast<RecordingRenderer>(secondHost->rendererObject());
    ASSERT_TRUE(secondRenderer);
    EXPECT_NE(secondRenderer, renderer);
    EXPECT_TRUE(first->isAdopted());  // evicted
    ASSERT_TRUE(runMainUntil([&] { return renderer->destroys() == 1; }));
    second->discard();
    ASSERT_TRUE(runMainUntil([&] { return secondRenderer->destroys() == 1; }));
    secondHost.reset();
    // The shell source goes first, so that no preparation can ask the pool for a shell while it
    // drains. The remaining references follow, and the queues are settled last because releasing
    // them may leave work there.
    scope.reset();
    shells->drain();
    first.reset();
    second.reset();
    host.reset();
    settlePreparerQueues();
}

TEST(WidgetPreparerOnHost, WithoutTheApplicationsShellSourceShellsComeFromTheSharedPool) {
    HostFixture fixture;
    BubbleHosting hosting;
    hosting.resources = test::fixtureResources();
    // Shared with the factory by value, because the shared pool lives longer than this test's
    // locals.
    auto renderers = std::make_shared<std::vector<std::shared_ptr<RecordingRenderer>>>();
    auto& shells = WidgetShellPool::shared();
    shells.setFactory([renderers](double) {
        renderers->push_back(std::make_shared<RecordingRenderer>());
        return renderers->back();
    });
    // Default settings name no shell source, which is the case under test.
    SettingsScope noShellSource(WidgetPreparer::Settings{});
    WidgetBubble::HostRequest request{"<p>hi</p>", WidgetTheme::fromScheme("light"), 280, {}};
    auto boot = hosting.backgroundBoot();
    // The first boots find the pool empty (the main thread never waits for it) and start its refill.
    std::shared_ptr<WidgetPrepared> prepared;
    // Each turn of the loop tries a new boot, which gives null while the pool is empty. The
    // assignment inside the condition keeps the first one that succeeds.
    ASSERT_TRUE(runMainUntil([&] { return (prepared = boot(request)) != nullptr; }));
    auto host = std::dynamic_pointer_cast<WidgetHostAdapter>(prepared->host())->host();
    fixture.engines.push_back(host->engine());
    auto renderer = std::dynamic_pointer_cast<RecordingRenderer>(host->rendererObject());
    ASSERT_TRUE(renderer);  // one of the pool's
    EXPECT_FALSE(host->executor()->isMain());
    prepared->discard();
    ASSERT_TRUE(runMainUntil([&] { return renderer->destroys() == 1; }));
    // The factory is cleared before the drain so that the shared pool keeps neither this test's
    // factory nor its shells for whatever runs next.
    shells.setFactory(nullptr);
    shells.drain();
    prepared.reset();
    host.reset();
    settlePreparerQueues();
}

}  // namespace
}  // namespace bw
