/*
 * Plays a WidgetBubble by hand: a fake host, a feed with a frozen clock and a space with one seat
 * surround it, so steps that would come later happen when a test says so. A test moves the seat on
 * screen or far below it and runs a feed tick, and the bubble makes, shows, hides or drops its
 * host in answer. Reports are then published through the fake host, and stored completions, timers
 * and main queue work are run in a chosen order. Results are read from the bubble, the host's
 * records and a list of event names.
 */
#include "WidgetSandbox/hosting/bubble/WidgetBubble.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"
#include "tests/bubble/OneSeatSpace.h"

namespace bw {
namespace {

// Records what the bubble asks and finishes nothing by itself. The completions of morph and
// moveToMain are kept for the test to run, so it can act in the gap before they arrive.
class FakeHost final : public BubbleHost {
public:
    HostReport current;
    std::vector<bool> visibility;
    std::vector<WidgetTheme> themes;
    std::vector<WidgetContentSafeArea> safeAreas;
    int destroyed = 0;
    std::function<void(bool)> morphDone;
    std::function<void()> moved;

    HostReport diagnostics() const override { return current; }
    void setOnChangeOnExecutor(std::function<void(const HostReport&)> onChange) override {
        onExecutor_ = std::move(onChange);
    }
    void destroy() override { ++destroyed; }
    void setVisible(bool visible) override { visibility.push_back(visible); }
    void setTheme(const WidgetTheme& theme) override { themes.push_back(theme); }
    void setContentSafeArea(const WidgetContentSafeArea& area) override { safeAreas.push_back(area); }
    void morph(const std::string&, std::function<void(bool)> completion) override {
        morphDone = std::move(completion);
    }
    void moveToMain(std::function<void()> continuation) override { moved = std::move(continuation); }
    void setOnChange(std::function<void(const HostReport&)> onChange) override {
        onChange_ = std::move(onChange);
    }

    // Stores the report before calling out, so a listener that reads diagnostics() sees the state
    // it was handed. Both hooks run on the calling thread, the executor's first; a hook that was
    // not set is skipped.
    void publish(const HostReport& d) {
        current = d;
        if (onExecutor_) onExecutor_(d);
        if (onChange_) onChange_(d);
    }

private:
    std::function<void(const HostReport&)> onExecutor_;
    std::function<void(const HostReport&)> onChange_;
};

using test::OneSeat;

// The hooks set by bubble() hold a pointer to this fixture and write into its lists. The lists
// collect across the bubbles of a test, so loops over cases clear those they index from the start.
class WidgetBubbleTest : public ::testing::Test {
protected:
    std::shared_ptr<RunLoopMainQueue> main = std::dynamic_pointer_cast<RunLoopMainQueue>(MainQueue::shared());
    std::shared_ptr<WidgetFeed> feed = WidgetFeed::make();
    std::shared_ptr<OneSeat> space = std::make_shared<OneSeat>();
    std::vector<std::shared_ptr<FakeHost>> made;
    std::vector<WidgetBubble::HostRequest> requests;
    std::vector<std::pair<double, std::function<void()>>> timers;
    std::vector<std::string> events;
    bool failHosts = false;

    void SetUp() override {
        ASSERT_TRUE(main);
        // With the time fixed and scheduled work thrown away, what the feed puts off for later
        // does not run; tests call update() for a pass.
        feed->now = [] { return 100.0; };
        feed->schedule = [](WidgetFeed::Work) {};
        feed->attach(space);
    }

    std::shared_ptr<WidgetBubble> bubble(WidgetBubble::HostOptions options = {},
                                         WidgetBubble::BackgroundBoot boot = {}) {
        auto b = WidgetBubble::make("<p>hi</p>", WidgetTheme::fromScheme("light"), 320, options, feed,
                                    [this](const WidgetBubble::HostRequest& r) -> std::shared_ptr<BubbleHost> {
                                        requests.push_back(r);
                                        if (failHosts) return nullptr;
                                        made.push_back(std::make_shared<FakeHost>());
                                        return made.back();
                                    },
                                    std::move(boot));
        b->delay = [this](double s, std::function<void()> w) { timers.emplace_back(s, std::move(w)); };
        b->configure = [this](const std::shared_ptr<BubbleHost>&) { events.push_back("configure"); };
        b->onHostChange = [this] { events.push_back("host"); };
        b->onHeightChange = [this] { events.push_back("height"); };
        b->onContent = [this] { events.push_back("content"); };
        b->onSnapshotChange = [this] { events.push_back("snapshot"); };
        return b;
    }

    // Places the bubble's seat on screen (or far below it) and runs a tick.
    void seat(const std::shared_ptr<WidgetBubble>& b, bool onScreen) {
        // The seat is 100 points tall: it spans 100 to 200 on screen, or 20000 to 20100, too far
        // below for the feed to keep it live.
        const double y = onScreen ? 100 : 20000;
        b->slot()->locate = [y] { return std::optional<FeedRect>(FeedRect{0, y, 320, 100}); };
        space->seats = {b->slot()};
        feed->update();
    }
};

using Events = std::vector<std::string>;

TEST_F(WidgetBubbleTest, FeedCreatesShowsAndDropsTheHost) {
    auto b = bubble();
    seat(b, true);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(requests[0].options.visible);  // made hidden, then shown by the feed
    EXPECT_EQ(b->host(), made[0]);
    EXPECT_EQ(b->generation(), 1);
    EXPECT_EQ(made[0]->visibility, (std::vector<bool>{true}));
    EXPECT_EQ(events, (Events{"configure", "host"}));

    seat(b, false);
    EXPECT_EQ(b->host(), nullptr);
    EXPECT_EQ(made[0]->destroyed, 1);
    EXPECT_EQ(made[0]->visibility, (std::vector<bool>{true, false}));

    // Once a new host stands for the bubble, late reports of the old one change nothing.
    seat(b, true);
    EXPECT_EQ(b->generation(), 2);
    // The first host is still held in the list and can report after its end. Its 200 must not
    // reach the height, which is 0 because no report came before.
    made[0]->publish({200, true, 5.0, false});
    EXPECT_EQ(b->height(), 0);
    made[1]->publish({120, true, 5.0, false});
    EXPECT_EQ(b->height(), 120);
}

// A maker that returns null must leave no trace: the slot is not live, the generation stays 0 and
// no hook runs, not even configure.
TEST_F(WidgetBubbleTest, FailedHostLeavesTheBubbleAsItWas) {
    failHosts = true;
    auto b = bubble();
    seat(b, true);
    EXPECT_FALSE(b->slot()->isLive());
    EXPECT_EQ(b->generation(), 0);
    EXPECT_EQ(b->ensureHost(), nullptr);
    EXPECT_FALSE(b->slot()->isLive());
    EXPECT_TRUE(events.empty());
}

TEST_F(WidgetBubbleTest, FollowsHeightAnchorAndContent) {
    struct Case {
        const char* name;
        bool holdsHeight;
        // A report lists the height, whether it rendered, an optional time of content, whether it
        // died, and then the anchor. Reports that leave the anchor out keep the bubble at top.
        std::vector<HostReport> first, second;  // reports of a host, then of its rebuilt successor
        double height;
        WidgetResizeAnchor anchor;
    };
    using A = WidgetResizeAnchor;
    // The threshold is half a point: after 100, a report of 100.4 differs by 0.4 and is dropped,
    // while 100.6 differs by 0.6 and becomes the height. After a rebuild the old 100 and its
    // anchor stay until the new host renders or dies; then 60 or 50 is taken together with bottom.
    // With the height held, 100 is a floor under the new 60, provided the earlier host had
    // content.
    const Case cases[] = {
        {"a zero height changes nothing", false, {{0, true, 1.0, false}}, {}, 0, A::top},
        {"within half a point changes nothing", false, {{100, true, 1.0, false}, {100.4, true, 1.0, false}},
         {}, 100, A::top},
        {"beyond half a point applies", false, {{100, true, 1.0, false}, {100.6, true, 1.0, false}}, {},
         100.6, A::top},
        {"a rebuilt host is frozen until it renders", false, {{100, true, 1.0, false}},
         {{50, false, 1.0, false, A::bottom}}, 100, A::top},
        {"a rebuilt host's render releases the freeze", false, {{100, true, 1.0, false}},
         {{50, false, 1.0, false, A::bottom}, {60, true, 1.0, false, A::bottom}}, 60, A::bottom},
        {"a death releases the freeze", false, {{100, true, 1.0, false}},
         {{50, false, std::nullopt, true, A::bottom}}, 50, A::bottom},
        {"holding the height keeps a shrinking rebuild", true, {{100, true, 1.0, false}},
         {{60, true, 1.0, false}}, 100, A::top},
        {"without earlier content there is no floor", true, {{100, true, std::nullopt, false}},
         {{60, true, 1.0, false}}, 60, A::top},
    };
    for (const auto& c : cases) {
        made.clear();
        auto b = bubble();
        b->holdsHeightOnRebuild = c.holdsHeight;
        seat(b, true);
        for (const auto& r : c.first) made.back()->publish(r);
        if (!c.second.empty()) {
            seat(b, false);
            seat(b, true);
            for (const auto& r : c.second) made.back()->publish(r);
        }
        EXPECT_EQ(b->height(), c.height) << c.name;
        EXPECT_EQ(b->resizeAnchor(), c.anchor) << c.name;
    }
}

// Three reports carry content, two from the first host and one from its successor. The per-host
// hook runs at the first such report of a host, giving 2, while the per-bubble hook runs once.
TEST_F(WidgetBubbleTest, ContentIsAnnouncedOncePerBubbleAndOncePerHost) {
    auto b = bubble();
    int hostContent = 0;
    b->onHostContent = [&] { ++hostContent; };
    seat(b, true);
    made[0]->publish({100, true, 3.0, false});
    made[0]->publish({120, true, 3.0, false});
    seat(b, false);
    seat(b, true);
    made[1]->publish({100, true, 3.0, false});
    EXPECT_EQ(hostContent, 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "content"), 1);
}

// A host obtained through ensureHost starts visible even without a seat on screen, so a check two
// seconds later hides it if it is still off screen. The check must act on no other host than the
// one it was set for.
TEST_F(WidgetBubbleTest, BootGraceHidesAnOffScreenHostMadeVisible) {
    struct Case {
        const char* name;
        bool seatOnScreen;
        bool rebuilt;
        bool hidden;
    };
    const Case cases[] = {
        {"off screen after the grace", false, false, true},
        {"on screen after the grace", true, false, false},
        {"a late check of a replaced host", false, true, false},
    };
    for (const auto& c : cases) {
        made.clear();
        timers.clear();
        auto b = bubble();
        const auto host = b->ensureHost();
        ASSERT_EQ(made.size(), 1u);
        ASSERT_EQ(host, made[0]);
        EXPECT_TRUE(requests.back().options.visible);
        EXPECT_TRUE(b->slot()->isLive());
        ASSERT_EQ(timers.size(), 1u);
        EXPECT_EQ(timers[0].first, 2.0);
        if (c.seatOnScreen) seat(b, true);
        // Swaps the host but keeps the old timer, whose check then meets a host it was not made
        // for.
        if (c.rebuilt) {
            b->slot()->drop();
            b->slot()->create();
        }
        // Seating or dropping may already have set the visibility, so a false counts as the
        // check's doing if it was added after this point.
        const auto before = made[0]->visibility.size();
        timers[0].second();
        const bool hidden = made[0]->visibility.size() > before && !made[0]->visibility.back();
        EXPECT_EQ(hidden, c.hidden) << c.name;
    }
}

// A host from preparedHost passes through an adopting state: it is claimed, but host() stays null
// until the continuation given to moveToMain has run.
TEST_F(WidgetBubbleTest, AdoptsAReadyMadeHostOnTheMainThread) {
    auto b = bubble();
    auto ready = std::make_shared<FakeHost>();
    // Set without publishing, so the bubble has to learn the 150 and the content by reading
    // diagnostics() on adoption.
    ready->current = {150, true, 2.0, false};
    b->preparedHost = [&]() -> std::shared_ptr<BubbleHost> { return ready; };
    EXPECT_EQ(b->ensureHost(), ready);
    EXPECT_EQ(b->host(), nullptr);  // adopting until the move to the main thread is done
    // Starts true, so a false proves that the completion ran at once with a refusal while the host
    // was still being adopted.
    bool morphed = true;
    b->morph("<p>new</p>", [&](bool ok) { morphed = ok; });
    EXPECT_FALSE(morphed);

    b->setTheme("dark");  // while adopting: the host keeps its theme for now
    EXPECT_TRUE(ready->themes.empty());
    ASSERT_TRUE(ready->moved);
    ready->moved();
    EXPECT_EQ(b->host(), ready);
    EXPECT_EQ(b->adoptedHosts(), 1);
    // The seat is not visible: hidden on adoption, and again once its content is known.
    EXPECT_EQ(ready->visibility, (std::vector<bool>{false, false}));
    ASSERT_EQ(ready->themes.size(), 1u);
    EXPECT_EQ(ready->themes[0], WidgetTheme::fromScheme("dark"));
    EXPECT_EQ(b->height(), 150);
    EXPECT_EQ(events, (Events{"configure", "host", "height", "content"}));
    EXPECT_TRUE(made.empty());

    // A continuation that arrives after a drop finds another generation.
    auto b2 = bubble();
    auto late = std::make_shared<FakeHost>();
    b2->preparedHost = [&]() -> std::shared_ptr<BubbleHost> { return late; };
    b2->ensureHost();
    b2->slot()->drop();
    EXPECT_EQ(late->destroyed, 1);
    late->moved();
    EXPECT_EQ(b2->host(), nullptr);
}

TEST_F(WidgetBubbleTest, BackgroundBootIsAdoptedWhenVisibleOrReady) {
    SettingsScope settings(WidgetPreparer::Settings{[](double, double) { return std::make_shared<int>(1); }});
    std::vector<std::shared_ptr<FakeHost>> booted;
    SerialQueue* bootQueue = nullptr;
    auto boot = [&](const WidgetBubble::HostRequest& r) {
        return WidgetPreparer::prepare(r.width, r.theme,
                                       [&](const std::shared_ptr<void>&, SerialQueue& q) -> std::shared_ptr<PreparableHost> {
                                           bootQueue = &q;
                                           booted.push_back(std::make_shared<FakeHost>());
                                           return booted.back();
                                       },
                                       false);
    };
    WidgetBubble::HostOptions options;
    options.backgroundBoot = true;

    // Made visible: adopted at once.
    auto b = bubble(options, boot);
    int pending = 0;
    b->onPendingHost = [&](const std::shared_ptr<BubbleHost>&) { ++pending; };
    seat(b, true);
    EXPECT_EQ(b->backgroundBoots(), 1);
    EXPECT_EQ(pending, 1);
    EXPECT_TRUE(made.empty());
    ASSERT_TRUE(booted.at(0)->moved);
    booted[0]->moved();
    EXPECT_EQ(b->host(), booted[0]);

    // Ready while pending: adopted through the main queue.
    auto c = bubble(options, boot);
    // Seated off screen first, so the boot that create() starts stays pending instead of being
    // adopted at once.
    seat(c, false);
    c->slot()->create();
    ASSERT_EQ(booted.size(), 2u);
    // The preparer posts its readiness hook to the queue after the build. This empty turn waits
    // for the hook, since a report published earlier would find no listener.
    bootQueue->sync([] {});
    bootQueue->sync([&] { booted[1]->publish({80, true, 1.0, false}); });
    // Readiness was noted on the boot queue; the adoption it leads to is posted to the main queue
    // and runs here.
    main->loop().runUntilIdle();
    ASSERT_TRUE(booted[1]->moved);
    booted[1]->moved();
    EXPECT_EQ(c->host(), booted[1]);

    // Ready after a drop: discarded, not adopted.
    auto d = bubble(options, boot);
    d->slot()->create();
    ASSERT_EQ(booted.size(), 3u);
    d->slot()->drop();
    EXPECT_EQ(booted[2]->destroyed, 1);
    bootQueue->sync([] {});
    bootQueue->sync([&] { booted[2]->publish({80, true, 1.0, false}); });
    main->loop().runUntilIdle();
    EXPECT_FALSE(booted[2]->moved);
}

TEST_F(WidgetBubbleTest, AsyncSnapshotsKeepOneRequestAndLandOnTheMainThread) {
    auto b = bubble();
    std::vector<std::function<void(std::optional<WidgetBubble::Snapshot>)>> requestsOut;
    b->captureSnapshotAsync = [&](auto completion) { requestsOut.push_back(std::move(completion)); };
    seat(b, true);
    b->takeSnapshot();
    EXPECT_TRUE(requestsOut.empty());  // no content yet

    made[0]->publish({100, true, 1.0, false});
    b->takeSnapshot();
    b->takeSnapshot();
    ASSERT_EQ(requestsOut.size(), 1u);

    // Completed on another thread: nothing changes until the main thread handles it.
    auto image = std::make_shared<int>(7);
    // The join makes sure the completion has returned before the checks, so a null snapshot below
    // means the result is waiting in the main queue, not that the thread is slow.
    std::thread([&] { requestsOut[0](WidgetBubble::Snapshot{image, 0}); }).join();
    EXPECT_EQ(b->snapshot(), nullptr);
    main->loop().runUntilIdle();
    EXPECT_EQ(b->snapshot(), image);
    EXPECT_EQ(feed->snapshotBytes(), 1);  // sizes below 1 count as 1

    // A completion after clearSnapshot finds no matching request.
    b->clearSnapshot();
    EXPECT_EQ(feed->snapshotBytes(), 0);
    b->takeSnapshot();
    ASSERT_EQ(requestsOut.size(), 2u);
    b->clearSnapshot();
    b->takeSnapshot();
    ASSERT_EQ(requestsOut.size(), 3u);
    // Belongs to the request that clearSnapshot gave up, so it is ignored although a newer request
    // is open. The next completion matches and takes effect without a turn of the queue, because
    // it arrives on the main thread already.
    requestsOut[1](WidgetBubble::Snapshot{image, 50});
    EXPECT_EQ(b->snapshot(), nullptr);
    requestsOut[2](WidgetBubble::Snapshot{image, 50});
    EXPECT_EQ(b->snapshot(), image);
    EXPECT_EQ(feed->snapshotBytes(), 50);
}

// No takeSnapshot is called here: scrolling the bubble away takes the picture by itself, and its
// 40 bytes count with the feed until it is evicted.
TEST_F(WidgetBubbleTest, SnapshotIsTakenWhenHiddenAndEvictedByTheFeed) {
    auto b = bubble();
    b->captureSnapshot = [] {
        return std::optional<WidgetBubble::Snapshot>(WidgetBubble::Snapshot{std::make_shared<int>(1), 40});
    };
    seat(b, true);
    made[0]->publish({100, true, 1.0, false});
    seat(b, false);
    ASSERT_NE(b->snapshot(), nullptr);
    EXPECT_EQ(feed->snapshotBytes(), 40);
    feed->memoryPressure(true);
    EXPECT_EQ(b->snapshot(), nullptr);
    EXPECT_EQ(feed->snapshotBytes(), 0);
}

TEST_F(WidgetBubbleTest, MorphThemeAndInsets) {
    auto b = bubble();
    bool result = false;
    b->morph("<p>a</p>", [&](bool ok) { result = ok; });
    EXPECT_TRUE(result);
    EXPECT_EQ(b->html(), "<p>a</p>");

    seat(b, true);
    auto& host = *made[0];
    b->morph("<p>b</p>", [&](bool ok) { result = ok; });
    // The html changes on success alone: after this refusal it is still the first text.
    host.morphDone(false);
    EXPECT_FALSE(result);
    EXPECT_EQ(b->html(), "<p>a</p>");
    b->morph("<p>c</p>", [&](bool ok) { result = ok; });
    host.morphDone(true);
    EXPECT_EQ(b->html(), "<p>c</p>");

    b->setTheme("light");
    EXPECT_TRUE(host.themes.empty());
    b->setTheme("dark");
    EXPECT_EQ(host.themes.size(), 1u);

    b->setContentSafeArea({});
    EXPECT_TRUE(host.safeAreas.empty());
    b->setContentSafeArea({1, 0, 0, 0, 0, 0});
    EXPECT_EQ(host.safeAreas.size(), 1u);
    EXPECT_EQ(b->options().contentSafeArea.top, 1);
}

TEST_F(WidgetBubbleTest, ReleasingTheBubbleLeavesTheFeedAndEndsItsHost) {
    auto b = bubble();
    seat(b, true);
    ASSERT_EQ(feed->liveCount(), 1);
    // The space's list shares the slot, so it is emptied before the bubble is let go. No tick
    // follows: releasing the bubble must itself take it off the feed and end the host.
    space->seats.clear();
    b.reset();
    EXPECT_EQ(feed->liveCount(), 0);
    EXPECT_EQ(made[0]->destroyed, 1);
}

}  // namespace
}  // namespace bw
