/*
 * Drives a widget host through test doubles: a fixture puts a recording renderer in the page's
 * place and a validator whose behaviour a test can change, and some tests swap in a recording
 * engine as well. Tests act as the page by posting messages to the renderer, or as the engine by
 * calling the host's engine callbacks, then read the messages sent or the host's diagnostics.
 * Engine reports are validated on another thread and published through the main loop, so a test
 * has to turn that loop until an effect shows. Reports keep their order, which lets a later one
 * serve as a marker that the earlier ones were handled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "WidgetSandbox/hosting/host/WidgetModel.h"
#include "tests/hosting/HostTestSupport.h"
#include "tests/hosting/RecordingEngine.h"

namespace bw {
namespace {

using test::HostFixture;
using test::runMainUntil;

// Runs during static initialisation, so the GLib main queue is in place before a test body posts
// to it or waits on it.
const auto hostMainQueue = MainQueueGLib::install();

// A message that is no JSON, no object, or has no string under "type" gives an empty string, so a
// malformed message shows up as a mismatch in the compared list and not as a null dereference.
std::string typeOf(const std::string& message) {
    auto parsed = JSONValue::parse(message);
    const JSONObject* object = parsed ? parsed->asObject() : nullptr;
    const JSONValue* type = object ? object->value("type") : nullptr;
    return type && type->asString() ? *type->asString() : "";
}

// Keeps one entry per message in sending order, so a comparison checks order and count together.
std::vector<std::string> typesOf(const std::vector<std::string>& messages) {
    std::vector<std::string> types;
    for (const auto& message : messages) types.push_back(typeOf(message));
    return types;
}

// Posted by the tests in the page's name; it releases what the host has queued for the page and,
// with default options, starts the engine.
const std::string ready = R"({"type":"ready"})";

// The script logs "mark " plus the given text, which the tests find again in the host's logs under
// "result:mark ...". The text is pasted unescaped into a script string inside JSON, so it must
// hold no quote or backslash. The J delimiter is needed because the script itself contains a
// closing parenthesis followed by a quote, which would end a plain raw string.
std::string markEvent(const std::string& mark) {
    return R"J({"type":"event","ev":{"type":"custom","js":"t.log('mark )J" + mark + R"J(')"}})J";
}

// The engine's limits and widget settings are pinned once, in the engine configuration's test; a
// default host must hand its engine exactly those.
TEST(WidgetHostOptions, DefaultsHandTheEngineItsDefaultConfiguration) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    fixture.renderer->post(ready);
    // The engine starts only after ready, so its configuration is read once loading has finished.
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    const SandboxConfig given = host->engine()->config();
    // Size, pixel ratio, theme and theme parameters come from the host, so they are copied over
    // and cannot differ. What the comparison then tests is that the host left the other settings
    // at their defaults.
    SandboxConfig defaults(given.innerWidth, given.innerHeight, given.devicePixelRatio, given.theme);
    defaults.themeParams = given.themeParams;
    EXPECT_EQ(given, defaults);
    host->destroy();

    // What only the host has.
    WidgetHost::Options options;
    EXPECT_EQ(options.maximumHeight, 600);
    // One expectation covers all these switches: a single one turned on by default makes the whole
    // expression true.
    EXPECT_FALSE(options.sharedWebKit || options.sharedValidatorThread || options.pools || options.recyclesRenderers ||
                 options.nativeScrolling || options.parallelBoot || options.startBeforeRendererReady ||
                 options.asyncValidation || options.backgroundBoot);
    EXPECT_TRUE(options.sideChannels.empty());
    EXPECT_FALSE(options.assetResolver);

    {
        // The backend is taken from the runtime settings when an Options is constructed, so one
        // made inside the scope gets boxed, and one made after the scope has closed gets native
        // again.
        SettingsScope<RuntimeSettings> boxed({QuickJSBackend::boxed});
        EXPECT_EQ(WidgetHost::Options().engine, QuickJSBackend::boxed);
    }
    EXPECT_EQ(WidgetHost::Options().engine, QuickJSBackend::native);
}

TEST(WidgetHostOptions, HeightIsClampedBetweenMinimumAndMaximum) {
    struct Case {
        double maximumHeight;
        double reported;
        double expected;
    };
    // Infinity and NaN are no usable maximum, and both lead to the default of 600.
    const double inf = std::numeric_limits<double>::infinity();
    // The maximum is settled first, then the reported height is fitted between 50 and it. A
    // maximum of 20 lies below the minimum, so a report of 5000 gives 50; with 900, a report of 10
    // is raised to 50, 5000 is cut to 900, and 321 passes unchanged.
    const Case cases[] = {
        {20, 5000, 50},  {inf, 5000, 600}, {std::nan(""), 5000, 600},
        {900, 5000, 900}, {900, 10, 50},   {900, 321, 321},
    };
    for (const auto& c : cases) {
        HostFixture fixture;
        WidgetHost::Options options;
        options.maximumHeight = c.maximumHeight;
        auto host = fixture.make(options);
        ASSERT_TRUE(host);
        fixture.renderer->post(ready);
        // std::to_string writes a double with six decimals, such as 321.000000, which is still a
        // valid JSON number and reads back exactly.
        fixture.renderer->post(R"({"type":"size","height":)" + std::to_string(c.reported) + "}");
        // The main loop is not turned between post and this read, so the size message has to take
        // effect within post itself.
        EXPECT_EQ(host->diagnostics().height, c.expected) << c.maximumHeight << " " << c.reported;
        host->destroy();
    }
}

TEST(WidgetHost, PageMessagesWaitForReadyInOrderAndReadyCountsOnce) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    // The callbacks are called directly with the host's own engine as the sender, so the test
    // decides what is reported and when, without a widget script.
    host->engineOps(*host->engine(), R"([{"op":"text","id":1,"text":"a"}])");
    host->engineRequestsFrame(*host->engine());
    host->engineLog(*host->engine(), "log", "published");
    // The count of 7 does not depend on the batch (an empty one gives it in another test), so
    // reaching it only tells that a batch has come back from validation.
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().nodes == 7; }));
    // Lets work already queued on the main loop run first; otherwise a message sent too early
    // could still be on its way when the list is found empty.
    test::runMainPending();
    EXPECT_TRUE(fixture.renderer->sent().empty());
    // The page itself is loaded at once; only the messages to it are held back.
    EXPECT_EQ(fixture.renderer->loads(), 1);

    fixture.renderer->post(ready);
    // Read without turning the loop: ready flushes the queue synchronously. Theme, safe area and
    // policy go first, then the held batch and the frame request in the order the engine reported
    // them.
    auto sent = fixture.renderer->sent();
    EXPECT_EQ(typesOf(sent), (std::vector<std::string>{"theme", "safeArea", "policy", "ops", "requestFrame"}));
    EXPECT_EQ(sent[2], R"({"type":"policy","policy":"strict"})");
    EXPECT_EQ(sent[3], R"({"type":"ops","ops":[{"op":"text","id":1,"text":"a"}]})");

    // A repeated ready must neither send the opening messages again nor start the engine a second
    // time. The first is checked by the unchanged number of messages, the second by the single
    // boot line in the log.
    fixture.renderer->post(ready);
    EXPECT_EQ(fixture.renderer->sent().size(), sent.size());
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    EXPECT_EQ(HostFixture::logsStarting(*host, "trace:boot").size(), 1u);
    host->destroy();
}

TEST(WidgetHost, StartBeforeReadyStartsOnceAtConstruction) {
    HostFixture fixture;
    WidgetHost::Options options;
    // With this option the start does not wait for the page, so ready must later find the engine
    // running and leave it alone.
    options.startBeforeRendererReady = true;
    options.parallelBoot = true;
    auto host = fixture.make(options);
    ASSERT_TRUE(host);
    // Loaded before the page ever reported ready: the engine started with the host.
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    fixture.renderer->post(ready);
    fixture.renderer->post(markEvent("after-ready"));
    // The mark is run by the engine after ready was handled, so a second start would have left its
    // boot line by the time the logs are counted.
    ASSERT_TRUE(runMainUntil([&] { return !HostFixture::logsStarting(*host, "result:mark after-ready").empty(); }));
    EXPECT_EQ(HostFixture::logsStarting(*host, "trace:boot").size(), 1u);
    host->destroy();
}

TEST(WidgetHost, EngineVisibilityNeedsOwnerAndWindow) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    fixture.renderer->post(ready);
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    // Owner visible, but the container is in no window: the engine is told hidden.
    host->setVisible(true);
    // The mark follows the visibility change to the engine, so once its result is logged the
    // visibility line must be there too, and exactly one of them.
    fixture.renderer->post(markEvent("shown"));
    ASSERT_TRUE(runMainUntil([&] { return !HostFixture::logsStarting(*host, "result:mark shown").empty(); }));
    auto visibility = HostFixture::logsStarting(*host, "trace:visibility");
    ASSERT_EQ(visibility.size(), 1u);
    EXPECT_EQ(visibility[0], R"(trace:visibility {"visible":false})");
    host->destroy();
}

TEST(WidgetHost, DestroyTwiceEndsOnceAndWakesAWaitingQueryDead) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    // engineQuery blocks its caller until an answer comes, so it runs on a second thread while
    // this one turns the main loop. Ready is never posted in this test, so no page can answer.
    auto answer = std::async(std::launch::async, [&] { return host->engineQuery(*host->engine(), R"({"q":"rect"})"); });
    // The query has been validated and waits in the page queue.
    ASSERT_TRUE(runMainUntil([&] { return fixture.validator->queries == 1; }));
    // Gives the validated query its turn on the main loop, where it joins the messages waiting for
    // the page.
    test::runMainPending();
    host->destroy();
    // The second call must change nothing: the renderer below still counts one destroy.
    host->destroy();
    // get() returns only because destroy wakes the waiting thread; a query left in the queue would
    // hang the test here.
    EXPECT_EQ(answer.get().json, R"({"error":"dead"})");
    EXPECT_EQ(fixture.renderer->destroys(), 1);
    // The host has taken its message callback off the renderer, so a late page message has nowhere
    // to go.
    EXPECT_FALSE(fixture.renderer->onMessage());
    // After destroy nothing reaches the page any more.
    host->setTheme("dark");
    test::runMainPending();
    EXPECT_TRUE(fixture.renderer->sent().empty());
    bool answered = false;
    // After destroy the completion runs inside the call with no image. The check that follows does
    // not turn the loop, so a completion put off until later would fail it.
    host->snapshot([&](std::optional<Image> image) {
        answered = true;
        EXPECT_FALSE(image);
    });
    EXPECT_TRUE(answered);
}

TEST(WidgetHost, LayoutQueriesAreAnsweredByThePageOrRefused) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    fixture.renderer->post(ready);
    auto answer = std::async(std::launch::async, [&] { return host->engineQuery(*host->engine(), R"({"q":"rect"})"); });
    // Leaves out queries with qid -1, which are not the one this test asks, so the list holds just
    // the numbered query under test.
    auto queries = [&] {
        std::vector<std::string> found;
        for (const auto& message : fixture.sentOfType("query"))
            if (message.find("\"qid\":-1") == std::string::npos) found.push_back(message);
        return found;
    };
    ASSERT_TRUE(runMainUntil([&] { return !queries().empty(); }));
    EXPECT_EQ(queries(), std::vector<std::string>{R"({"type":"query","qid":1,"query":{"q":"rect"}})"});
    // Were a result matched to whichever query is waiting and not by its qid, the answer below
    // would be {"w":1}.
    fixture.renderer->post(R"({"type":"result","qid":7,"result":{"w":1}})");  // no such query
    // The base64 text AQI= is the two bytes 1 and 2, which must arrive decoded beside the JSON.
    fixture.renderer->post(R"({"type":"result","qid":1,"result":{"w":5},"binaryBase64":"AQI="})");
    auto answered = answer.get();
    EXPECT_EQ(answered.json, R"({"w":5})");
    EXPECT_EQ(answered.binary, (std::vector<uint8_t>{1, 2}));

    auto refused =
        std::async(std::launch::async, [&] { return host->engineQuery(*host->engine(), R"({"q":"refused"})"); });
    // Polls with a zero timeout so that the main loop keeps turning; a blocking get() on this
    // thread would stop the loop the answer may depend on. No page result is posted here: the
    // refusal comes from the host's side.
    ASSERT_TRUE(runMainUntil([&] { return refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(refused.get().json, R"({"error":"invalid query"})");
    host->destroy();
}

TEST(WidgetHost, BatchesReachThePageUntilTheValidatorStopsTheWidget) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    host->setStoppedLabel("Stopped here");
    fixture.renderer->post(ready);
    // An empty batch is validated and counted like others, but nothing is sent to the page for it.
    host->engineOps(*host->engine(), "[]");
    host->engineLog(*host->engine(), "log", "published");
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().nodes == 7; }));
    EXPECT_TRUE(fixture.sentOfType("ops").empty());

    // Set only after the first batch has been published, so it is the next batch that makes the
    // validator stop the widget.
    fixture.validator->stopAfterBatch = true;
    host->engineOps(*host->engine(), R"([{"op":"text","id":2,"text":"b"}])");
    // A second cause of death, reported right behind the batch. The validator's reason has to
    // stand, and the page must still be told only once.
    host->engineDied(*host->engine(), "cpu");
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().dead.has_value(); }));
    test::runMainPending();
    // The diagnostics keep the actual reason while the page receives the label set by
    // setStoppedLabel, so the two texts differ on purpose.
    EXPECT_EQ(host->diagnostics().dead, "Too many nodes");
    EXPECT_TRUE(fixture.sentOfType("ops").empty());
    auto sent = fixture.sentOfType("frozen");
    ASSERT_EQ(sent.size(), 1u);
    auto frozen = JSONValue::parse(sent.back());
    ASSERT_TRUE(frozen && frozen->asObject());
    EXPECT_EQ(*frozen->asObject()->value("reason"), JSONValue::string("Stopped here"));
    EXPECT_EQ(*frozen->asObject()->value("fatal"), JSONValue::boolean(true));
    host->destroy();
}

// A check that takes long must not hold the main loop: while the validator is busy the loop's
// heartbeat has to advance. Were the check run on the main thread, no beat could happen and the
// validator would give up waiting after its bound.
TEST(WidgetHost, BusyValidatorLeavesTheMainLoopTurning) {
    // report names the case in failure messages, send triggers a check, and reaches is the type of
    // page message that shows the check has passed.
    struct Case {
        const char* report;
        std::function<void(WidgetHost&)> send;
        std::string reaches;
    };
    // The theme case waits for an ops message, not for a theme message, because it is the batch
    // following the change that goes through the validator.
    const Case cases[] = {
        {"ops", [](WidgetHost& host) { host.engineOps(*host.engine(), R"([{"op":"text","id":1,"text":"a"}])"); },
         "ops"},
        {"listen", [](WidgetHost& host) { host.engineListen(*host.engine(), R"(["click"])"); }, "listen"},
        {"theme", [](WidgetHost& host) { host.setTheme("dark"); }, "ops"},
    };
    for (const auto& c : cases) {
        HostFixture fixture;
        auto host = fixture.make();
        ASSERT_TRUE(host);
        fixture.renderer->post(ready);
        test::runMainPending();

        // The counter and the flag are shared, so a beat still queued when this round ends does
        // not touch locals that are gone.
        auto beats = std::make_shared<std::atomic<int64_t>>(0);
        auto beating = std::make_shared<std::atomic<bool>>(true);
        // The function refers to itself only weakly, as a strong capture would form a cycle that
        // is never freed. Once this pointer has gone, the lock fails and no further beat is
        // scheduled.
        auto beat = std::make_shared<std::function<void()>>();
        *beat = [beats, beating, weak = std::weak_ptr<std::function<void()>>(beat)] {
            if (!beating->load()) return;
            ++*beats;
            if (auto next = weak.lock()) MainQueue::shared()->asyncAfter(0.001, *next);
        };
        MainQueue::shared()->async(*beat);

        std::atomic<bool> busyDone{false};
        std::atomic<bool> loopTurned{false};
        // Runs on the validator's thread in the middle of a check. It waits for five beats beyond
        // the count it started with, which takes some milliseconds when the main loop is free, and
        // gives up after five seconds when it is not.
        fixture.validator->busy = [&] {
            int64_t from = beats->load();
            auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (beats->load() < from + 5 && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Stored before busyDone: the main thread reads loopTurned as soon as it sees
            // busyDone, so the other order could give it a stale false.
            loopTurned = beats->load() >= from + 5;
            busyDone = true;
        };
        // The start may already have sent messages of this type, so the test waits for the number
        // to grow and not for a first one.
        size_t before = fixture.sentOfType(c.reaches).size();
        c.send(*host);
        ASSERT_TRUE(runMainUntil([&] { return busyDone.load(); })) << c.report;
        EXPECT_TRUE(loopTurned.load()) << c.report;
        ASSERT_TRUE(runMainUntil([&] { return fixture.sentOfType(c.reaches).size() > before; })) << c.report;
        *beating = false;
        host->destroy();
        test::runMainPending();
        // The hook refers to locals of this round. Clearing it through sync on the validator's own
        // thread means no check is running it at that moment and none can call it after the locals
        // are gone.
        fixture.validator->thread()->sync([&] { fixture.validator->busy = nullptr; });
    }
}

// A console flood keeps the first lines and counts the rest, so an uncaught error behind it is
// reported soon (not after every line has been queued and published); the lines go with the host.
TEST(WidgetHost, ConsoleFloodIsCountedNotQueued) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    fixture.renderer->post(ready);
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    test::runMainPending();
    // Lines logged while loading already take up room in the bounded list, so the first line of
    // the flood lands at this index.
    const size_t before = host->diagnostics().logs.size();
    const int64_t lines = 200000;
    std::vector<std::string> heard;
    // The error text has to reach the application exactly once, even though its line comes after
    // the list is full.
    host->onError = [&](const std::string& text) { heard.push_back(text); };
    std::thread flood([&] {
        for (int64_t i = 0; i < lines; ++i) host->engineLog(*host->engine(), "log", "line " + std::to_string(i));
        host->engineLog(*host->engine(), "error", "Uncaught Error: after the flood");
    });
    // The main loop does not turn during the flood, so everything is reported before this thread
    // publishes any of it.
    flood.join();
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().lastError.has_value(); }));
    host->diag("settle", "");
    auto diagnostics = host->diagnostics();
    EXPECT_EQ(diagnostics.lastError, "Uncaught Error: after the flood");
    ASSERT_TRUE(runMainUntil([&] { return !heard.empty(); }));
    EXPECT_EQ(heard, std::vector<std::string>{"Uncaught Error: after the flood"});
    const size_t kept = WidgetDiagnostics::maxLogs - before;
    ASSERT_EQ(diagnostics.logs.size(), WidgetDiagnostics::maxLogs);
    EXPECT_EQ(diagnostics.logs[before].text, "line 0");
    EXPECT_EQ(diagnostics.logs.back().text, "line " + std::to_string(kept - 1));
    // The extra one is the error line: it finds no room in the list and is counted as dropped, yet
    // still becomes the last error.
    EXPECT_EQ(diagnostics.droppedLogs, lines + 1 - int64_t(kept));

    host->destroy();
    // The diagnostics can still be read after destroy, but they no longer hold the lines.
    EXPECT_TRUE(host->diagnostics().logs.empty());
}

// The same flood from a widget's own script: the host keeps up and an evaluation is answered.
TEST(WidgetHost, AWidgetLoggingInALoopStaysAnswerable) {
    HostFixture fixture;
    WidgetHost::Options options;
    options.cpuLimitMs = 10000;  // the loop must not end the widget on a slow (sanitizer) build
    auto host = fixture.make(options);
    ASSERT_TRUE(host);
    fixture.renderer->post(ready);
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    fixture.renderer->post(
        R"J({"type":"event","ev":{"type":"custom","js":"for (let i = 0; i < 20000; i++) t.log('flood ' + i)"}})J");
    // The outer optional tells whether the completion has run, the inner one whether the
    // evaluation gave a result, so an evaluation without a result is not mistaken for one that is
    // still pending.
    std::optional<std::optional<std::string>> answer;
    // Asked right after the event with the loop of 20000 log lines, so the answer has to get
    // through while the flood is being handled.
    host->evaluateInWidget("6 * 7", [&](std::optional<std::string> result) { answer = result; });
    ASSERT_TRUE(runMainUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->has_value());
    // Drops are counted on the engine's thread at once, while the lines let in still queue behind
    // validation: wait for both.
    ASSERT_TRUE(runMainUntil([&] {
        auto diagnostics = host->diagnostics();
        return diagnostics.droppedLogs > 0 && diagnostics.logs.size() == WidgetDiagnostics::maxLogs;
    }));
    EXPECT_FALSE(host->diagnostics().dead);
    host->destroy();
}

TEST(WidgetHost, PaintLimitReportsFreezeOnlyUnderTheStrictPolicy) {
    struct Case {
        SandboxPolicy policy;
        std::string message;
        std::optional<std::string> dead;
        std::string diagCode;
    };
    // Only a known limit with a valid count ends the widget, and only under strict. Under compat
    // the same message leaves no trace at all. An unknown code or a negative count is recorded as
    // a violation by the renderer, and the widget lives on.
    const Case cases[] = {
        {SandboxPolicy::strict, R"({"type":"limit","code":"paint-limit","count":20})",
         "Paint limit exceeded: 20 boxes with shadows, filters or transparency (max 16)", "paint-limit"},
        {SandboxPolicy::compat, R"({"type":"limit","code":"paint-limit","count":20})", std::nullopt, ""},
        {SandboxPolicy::strict, R"({"type":"limit","code":"other","count":3})", std::nullopt, "renderer-violation"},
        {SandboxPolicy::strict, R"({"type":"limit","code":"backdrop-limit","count":-1})", std::nullopt,
         "renderer-violation"},
    };
    for (const auto& c : cases) {
        HostFixture fixture;
        WidgetHost::Options options;
        options.policy = c.policy;
        auto host = fixture.make(options);
        ASSERT_TRUE(host);
        fixture.renderer->post(ready);
        fixture.renderer->post(c.message);
        // Taken straight after post, so the limit has to be handled synchronously.
        auto diagnostics = host->diagnostics();
        EXPECT_EQ(diagnostics.dead, c.dead) << c.message;
        // An empty code in the table means that no diagnostic at all may exist. Otherwise the
        // entry is looked up in the local copy with [], where a missing code gives a count of zero
        // and a failed expectation, not a crash.
        if (c.diagCode.empty())
            EXPECT_TRUE(diagnostics.diags.empty()) << c.message;
        else
            EXPECT_EQ(diagnostics.diags[c.diagCode].count, 1) << c.message;
        host->destroy();
    }
}

TEST(WidgetHost, ValidatorDiagnosticBeforeWiringIsKept) {
    HostFixture fixture;
    // The validator reports this before the host has connected to it, so it must be held and
    // handed over afterwards instead of being lost.
    fixture.earlyDiag = {{"validator-error", "build: no bundle"}};
    auto host = fixture.make();
    ASSERT_TRUE(host);
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().diags.count("validator-error") == 1; }));
    EXPECT_EQ(host->diagnostics().diags["validator-error"].details, std::vector<std::string>{"build: no bundle"});
    host->destroy();
}

TEST(WidgetHost, RequestsSettleOnceWithTheApplicationsAnswer) {
    struct Case {
        std::string name;
        bool handler;
        int answers;
        bool dead;
        std::vector<std::string> expected;
    };
    // Without a handler the request is answered as unsupported. Of two answers only the first
    // counts. A handler that stays silent yields no outcome while the host lives, and a dead
    // widget's request does not even reach the handler.
    const Case cases[] = {
        {"no handler", false, 0, false, {"unsupported"}},
        {"answered twice", true, 2, false, {"answer:1"}},
        {"never answered", true, 0, false, {}},
        {"after death", true, 1, true, {}},
    };
    for (const auto& c : cases) {
        HostFixture fixture;
        auto host = fixture.make();
        ASSERT_TRUE(host);
        int calls = 0;
        if (c.handler)
            host->onRequest = [&, answers = c.answers](const WidgetRequest&, WidgetHost::RequestCompletion done) {
                ++calls;
                // For two answers this calls done with "1" and then "2"; only "answer:1" may come
                // out.
                for (int i = 1; i <= answers; ++i) done(WidgetRequestAnswer{std::to_string(i)});
            };
        // Ends the widget through the paint limit, which is fatal under the default strict policy,
        // before the request is made.
        if (c.dead) {
            fixture.renderer->post(ready);
            fixture.renderer->post(R"({"type":"limit","code":"paint-limit","count":99})");
        }
        // Held by shared ownership, so a completion that runs or is released late still has a list
        // to write to.
        auto outcomes = std::make_shared<std::vector<std::string>>();
        WidgetRequestCompletion respond([outcomes](WidgetRequestOutcome outcome) {
            if (outcome.isUnsupported())
                outcomes->push_back("unsupported");
            else if (auto* answer = std::get_if<WidgetRequestAnswer>(&outcome.value))
                outcomes->push_back("answer:" + answer->result.value_or(""));
        });
        host->engineRequest(*host->engine(), WidgetRequest{"{}", false}, respond);
        // Marks the end of the request: reports keep their order, so once this text arrives the
        // request has been dealt with.
        host->engineCopyText(*host->engine(), "flush");
        std::string copied;
        // Setting the handler after the report is early enough, because delivery needs the main
        // loop, which has not turned since.
        host->onCopyText = [&](const std::string& text) { copied = text; };
        // A dead widget copies nothing, so that case does not wait for the marker and relies on
        // the pending work run below.
        ASSERT_TRUE(runMainUntil([&] { return !copied.empty() || c.dead; })) << c.name;
        test::runMainPending();
        EXPECT_EQ(*outcomes, c.expected) << c.name;
        EXPECT_EQ(calls, c.handler && !c.dead ? 1 : 0) << c.name;
        host->destroy();
    }
}

TEST(WidgetHost, ActivationNeedsAPositiveClickDetail) {
    // Click and dblclick need a detail above zero; browsers give zero to a click made by script
    // through click(). Pointer and mouse events count without a detail, keydown does not count,
    // and JSON that is no object is refused.
    const std::pair<std::string, bool> cases[] = {
        {R"({"type":"click","detail":1})", true},     {R"({"type":"click","detail":0})", false},
        {R"({"type":"click"})", false},               {R"({"type":"dblclick","detail":2})", true},
        {R"({"type":"pointerdown"})", true},          {R"({"type":"mouseup"})", true},
        {R"({"type":"keydown"})", false},             {R"("click")", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(WidgetHost::isUserActivation(*JSONValue::parse(text)), expected) << text;
}

// A renderer with both optional interfaces: it is handed its host's executor, and records the
// engine's task bounds among the messages it is sent.
struct ExecutorRenderer final : test::RecordingRenderer, TaskRenderer, ScheduledRenderer {
    void beginTask() override { send("begin"); }
    void endTask() override { send("end"); }
};

TEST(WidgetHost, ARendererIsHandedTheExecutorAndTaskBoundsInOrderWithBatches) {
    HostFixture fixture;
    auto renderer = std::make_shared<ExecutorRenderer>();
    // Swapped in before make, since the host fills in the schedule functions of the renderer while
    // it is being made.
    fixture.renderer = renderer;
    auto host = fixture.make();
    ASSERT_TRUE(host);

    ScheduledRenderer& scheduled = *renderer;
    ASSERT_TRUE(scheduled.scheduleAsync && scheduled.scheduleAfter && scheduled.scheduleIsCurrent &&
                scheduled.scheduleUrgent && scheduled.scheduleIsMain);
    EXPECT_TRUE(scheduled.scheduleIsMain());
    EXPECT_TRUE(scheduled.scheduleIsCurrent());
    // Starts as true so that the check fails unless the other thread really answered false. The
    // join makes the plain bool readable here.
    bool elsewhere = true;
    std::thread([&] { elsewhere = scheduled.scheduleIsCurrent(); }).join();
    EXPECT_FALSE(elsewhere);
    // A plain int is enough, as the three callbacks run on the loop this thread turns.
    int ran = 0;
    scheduled.scheduleAsync([&] { ++ran; });
    scheduled.scheduleUrgent([&] { ++ran; });
    scheduled.scheduleAfter(0.001, [&] { ++ran; });
    ASSERT_TRUE(runMainUntil([&] { return ran == 3; }));

    // The batch takes the way through the validator. The bounds must not overtake it, or the page
    // would see a task begin and end before its changes.
    host->engineTaskStarted(*host->engine());
    host->engineOps(*host->engine(), R"([{"op":"text","id":1,"text":"a"}])");
    host->engineTaskCompleted(*host->engine());
    host->engineLog(*host->engine(), "log", "published");
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().nodes == 7; }));
    test::runMainPending();
    EXPECT_TRUE(renderer->sent().empty());
    renderer->post(ready);
    // Waits for at least six and then asserts exactly six, so an additional message fails the test
    // and does not slip by.
    ASSERT_TRUE(runMainUntil([&] { return renderer->sent().size() >= 6; }));
    auto sent = renderer->sent();
    ASSERT_EQ(sent.size(), 6u);
    // The first three are the theme, safe area and policy messages that open the exchange with the
    // page; the task and its batch come after them.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()),
              (std::vector<std::string>{"begin", R"({"type":"ops","ops":[{"op":"text","id":1,"text":"a"}]})", "end"}));
    host->destroy();
}

TEST(WidgetHost, StyleBlocksForWarmingStopAtFourOrABrokenBlock) {
    // Tag names match in either case and may carry attributes. The fifth block is ignored, and a
    // start tag or a block that is never closed ends the search while keeping the blocks found
    // before it.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"<STYLE>a</style><style type=x>b</STYLE>", {"a", "b"}},
        {"<style>1</style><style>2</style><style>3</style><style>4</style><style>5</style>", {"1", "2", "3", "4"}},
        {"<style>a</style><style", {"a"}},
        {"<style>a</style><style>b", {"a"}},
        {"no style", {}},
    };
    for (const auto& [html, expected] : cases) EXPECT_EQ(WidgetHost::styleBlocks(html), expected) << html;
}

TEST(WidgetHost, NoRendererOrValidatorMeansNoHost) {
    HostFixture fixture;
    // A null factory leaves the choice to the settings' default renderer; as there is none here,
    // no host is made.
    EXPECT_FALSE(WidgetHost::make("<p></p>", "light", 320, {}, test::fixtureResources(), nullptr, WidgetExecutor::make()));
    HostingSettings noValidators;
    noValidators.validatorMaker = nullptr;
    // Replaces the settings until the end of the test, so that the fixture, which makes a host
    // elsewhere, now fails for want of a validator.
    SettingsScope scope(std::move(noValidators));
    EXPECT_FALSE(fixture.make());
}

// The page's presses and activations as the engine and the application see them: every event of
// one press carries one gesture number, "gesture" and "release" bracket a press for the engine's
// haptic gate and only "gesture" is claimed to the application, and a preview passes on neither
// events nor claims.
TEST(WidgetHostPage, PressesReachTheEngineNumberedAndGesturesAreClaimed) {
    // The trusted flag stands beside the event in the message and not inside it.
    auto event = [](const std::string& type, bool trusted = true, int detail = 1) {
        return R"({"type":"event","ev":{"type":")" + type + R"(","detail":)" + std::to_string(detail) +
               R"(},"trusted":)" + (trusted ? "true" : "false") + "}";
    };
    struct Case {
        std::string name;
        bool preview;
        std::vector<std::string> messages;
        // Expected calls as the recording engine writes them: "activation:N type" for an event
        // that belongs to press N, "event type" for one passed on without a number, and pressBegan
        // or pressEnded for gesture and release.
        std::vector<std::string> engine;
        // A flag is true only for a JSON true. "x":true sets the first and "hold":true the last,
        // while a missing flag or "x":1 leaves it false.
        std::vector<WidgetGestureClaim> claims;
    };
    // The number changes when an activation arrives with no press open. After pointerdown and
    // click as 1, a dblclick still belongs to 1, but a pointerup gets 2 because the click closed
    // the press. An untrusted pointerdown and a gesture message close it as well, whereas keydown
    // or an untrusted pointerup do not.
    const Case cases[] = {
        {"one press is one gesture, the next press another",
         false,
         {event("pointerdown"), event("mousedown"), event("pointerup"), event("mouseup"), event("click"),
          event("dblclick", true, 2), event("pointerdown")},
         {"activation:1 pointerdown", "activation:1 mousedown", "activation:1 pointerup", "activation:1 mouseup",
          "activation:1 click", "activation:1 dblclick", "activation:2 pointerdown"},
         {}},
        {"a click closes the press",
         false,
         {event("pointerdown"), event("click"), event("pointerup")},
         {"activation:1 pointerdown", "activation:1 click", "activation:2 pointerup"},
         {}},
        {"an untrusted pointerdown starts the press over",
         false,
         {event("pointerdown"), event("pointerdown", false), event("pointerup")},
         {"activation:1 pointerdown", "event pointerdown", "activation:2 pointerup"},
         {}},
        {"a click without detail is no activation",
         false,
         {event("click", true, 0), event("click")},
         {"event click", "activation:1 click"},
         {}},
        {"a double click not after a click is a new gesture",
         false,
         {event("pointerdown"), event("pointerup"), event("dblclick", true, 2)},
         {"activation:1 pointerdown", "activation:1 pointerup", "activation:2 dblclick"},
         {}},
        {"other event types leave the press alone",
         false,
         {event("pointerdown"), event("keydown"), event("pointerup", false), event("pointerup")},
         {"activation:1 pointerdown", "event keydown", "event pointerup", "activation:1 pointerup"},
         {}},
        {"gesture and release bracket a press; only the gesture is claimed",
         false,
         {R"({"type":"gesture","x":true,"hold":false})", R"({"type":"release"})", R"({"type":"gesture","hold":true})"},
         {"pressBegan", "pressEnded", "pressBegan"},
         {{true, false, false}, {false, false, true}}},
        {"a gesture ends the press of the events before it",
         false,
         {event("pointerdown"), R"({"type":"gesture","x":1})", event("pointerup")},
         {"activation:1 pointerdown", "pressBegan", "activation:2 pointerup"},
         {{false, false, false}}},
        {"a preview drops the page's events and claims, not the press",
         true,
         {event("pointerdown"), event("click"), R"({"type":"gesture","x":true,"hold":true})", R"({"type":"release"})"},
         {"pressBegan", "pressEnded"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before the host is made, so that the host gets a recording engine in place of
        // a real one.
        test::RecordingEngineRoute route;
        HostFixture fixture;
        WidgetHost::Options options;
        options.context.preview = c.preview;
        auto host = fixture.make(options);
        ASSERT_TRUE(host);
        std::vector<WidgetGestureClaim> claims;
        host->onGestureClaim = [&](const WidgetGestureClaim& claim) { claims.push_back(claim); };
        auto& engine = test::RecordingEngineRoute::of(*host);
        fixture.renderer->post(ready);
        // Ready starts the engine, which is recorded as a call too; clearing leaves only what the
        // case's messages cause.
        engine.clearCalls();
        for (const auto& message : c.messages) fixture.renderer->post(message);
        test::runMainPending();
        EXPECT_EQ(engine.calls(), c.engine);
        EXPECT_EQ(claims, c.claims);
        host->destroy();
    }
}

// Data set before the page is ready goes to the engine inside its start; after the start it is
// sent on its own; after destroy it goes nowhere.
TEST(WidgetHost, DataBeforeTheStartTravelsInTheStartConfiguration) {
    test::RecordingEngineRoute route;
    HostFixture fixture;
    WidgetHost::Options options;
    // Must be replaced by the later setData: the start may not carry this text.
    options.data.chatData = "from the options";
    auto host = fixture.make(options);
    ASSERT_TRUE(host);
    auto& engine = test::RecordingEngineRoute::of(*host);
    const WidgetData before{"before ready", "public"};
    host->setData(before);
    test::runMainPending();
    // Before ready the data is only remembered, so the engine has not been called at all.
    EXPECT_TRUE(engine.calls().empty());

    fixture.renderer->post(ready);
    // One call and no separate data call: the data travelled inside the start's configuration.
    EXPECT_EQ(engine.calls(), std::vector<std::string>{"start"});
    EXPECT_EQ(engine.config().data, before);

    const WidgetData after{"after the start", std::nullopt};
    host->setData(after);
    test::runMainPending();
    EXPECT_EQ(engine.data(), std::vector<WidgetData>{after});
    // The start configuration stays as it was; later data does not alter it.
    EXPECT_EQ(engine.config().data, before);

    host->destroy();
    host->setData(before);
    test::runMainPending();
    EXPECT_EQ(engine.data(), std::vector<WidgetData>{after});
}

// Each list of the diagnostics keeps its bound: details keep the first 50 of a code while the count
// goes on; bridge calls and actions keep 200, and the next one first drops the oldest 100.
TEST(WidgetHost, DiagnosticListsKeepTheirBounds) {
    auto url = [](int i) { return "https://a.example/" + std::to_string(i); };
    // report is called with 0, 1, 2 and so on, and list turns the bounded list into plain strings,
    // so the entries left can be told by their number.
    struct Case {
        std::string name;
        std::function<void(WidgetHost&, int)> report;
        std::function<std::vector<std::string>(const WidgetDiagnostics&)> list;
        int reports;
        std::string first;
        std::string last;
        size_t kept;
    };
    auto bridge = [](const WidgetDiagnostics& d) {
        std::vector<std::string> found;
        for (const auto& call : d.bridge) found.push_back(call.argsJson);
        return found;
    };
    auto actions = [](const WidgetDiagnostics& d) {
        std::vector<std::string> found;
        for (const auto& action : d.actions)
            if (auto* link = std::get_if<WidgetAction::OpenLink>(&action.value)) found.push_back(link->url.string());
        return found;
    };
    auto reportBridge = [](WidgetHost& host, int i) { host.engineBridge(*host.engine(), "m", std::to_string(i)); };
    auto reportAction = [url](WidgetHost& host, int i) {
        host.engineAction(*host.engine(), WidgetAction{WidgetAction::OpenLink{*URL::parse(url(i))}});
    };
    // With 200 entries present, report number 200 first drops entries 0 to 99 and is then added,
    // which leaves 101 entries from 100 to 200. Details work the other way round: of 60 reports
    // the first 50 stay, 0 to 49.
    const Case cases[] = {
        {"details", [](WidgetHost& host, int i) { host.diag("code", std::to_string(i)); },
         [](const WidgetDiagnostics& d) {
             if (!d.diags.count("code")) return std::vector<std::string>{};
             const auto& details = d.diags.at("code").details;
             return std::vector<std::string>(details.begin(), details.end());
         },
         60, "0", "49", 50},
        {"200 bridge calls", reportBridge, bridge, 200, "0", "199", 200},
        {"201 bridge calls", reportBridge, bridge, 201, "100", "200", 101},
        {"200 actions", reportAction, actions, 200, url(0), url(199), 200},
        {"201 actions", reportAction, actions, 201, url(100), url(200), 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture fixture;
        auto host = fixture.make();
        ASSERT_TRUE(host);
        for (int i = 0; i < c.reports; ++i) c.report(*host, i);
        // Reports keep their order: the last one marks the end.
        host->engineDiag(*host->engine(), "end", "");
        ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().diags.count("end") == 1; }));
        auto d = host->diagnostics();
        auto list = c.list(d);
        // Has to stop the test on a mismatch, since front and back must not be called on an empty
        // list.
        ASSERT_EQ(list.size(), c.kept);
        EXPECT_EQ(list.front(), c.first);
        EXPECT_EQ(list.back(), c.last);
        if (c.name == "details") {
            EXPECT_EQ(d.diags.at("code").count, 60);  // every occurrence counts
        }
        host->destroy();
    }
}

// A detail quotes what the widget wrote: it is kept on one line, escaped as the service log escapes,
// so an application that prints details line by line prints no line of the widget's.
TEST(WidgetHost, DiagnosticDetailsAreEscapedToOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"background: url(x)\n[ok] forged line", "background: url(x)\\x0a[ok] forged line"},
        {"a\r\nb\x1b[2J", "a\\x0d\\x0ab\\x1b[2J"},
        {"\xe2\x80\xae\xe2\x80\xa8 \xff", "\\u202e\\u2028 \\xff"},
        {"tab\tand \xc3\xa9 stay", "tab\tand \xc3\xa9 stay"},
    };
    // One host takes all the cases under a single code, so the kept details also show that their
    // order is preserved.
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    for (const auto& [detail, kept] : cases) host->engineDiag(*host->engine(), "css-dropped", detail);
    // The host's own diagnostics are escaped as well, not only those reported by the engine.
    host->diag("validator-error", "line one\nline two");
    ASSERT_TRUE(runMainUntil([&] {
        const auto d = host->diagnostics();
        return d.diags.count("validator-error") == 1 && d.diags.count("css-dropped") == 1 &&
               d.diags.at("css-dropped").count == int64_t(std::size(cases));
    }));
    const auto d = host->diagnostics();
    std::vector<std::string> expected;
    for (const auto& [detail, kept] : cases) expected.push_back(kept);
    EXPECT_EQ(d.diags.at("css-dropped").details, expected);
    EXPECT_EQ(d.diags.at("validator-error").details, std::vector<std::string>{"line one\\x0aline two"});
    host->destroy();
}

// Only an error line that begins "Uncaught " is the last error; it is cleared once the engine has
// finished two tasks after the one it came in, and the application hears of it on the main thread.
TEST(WidgetHost, LastErrorIsAnUncaughtLineClearedTwoTasksLater) {
    struct Case {
        std::string level;
        std::string text;
        bool isLastError;
    };
    // Level and prefix must both fit: "UncaughtTypeError" lacks the space after the word, and the
    // same text as a warning does not count.
    const Case cases[] = {
        {"error", "Uncaught TypeError: x is not a function", true},
        {"error", "TypeError: x is not a function", false},
        {"error", "UncaughtTypeError", false},
        {"warn", "Uncaught TypeError: x is not a function", false},
    };
    // Reports a number of finished tasks and waits until the diagnostics show it, so each step is
    // published before the next one is taken.
    auto statsAt = [](WidgetHost& host, int64_t tasks) {
        SandboxStats stats;
        stats.tasks = tasks;
        host.engineStats(*host.engine(), stats);
        return runMainUntil([&] { return host.diagnostics().stats.tasks == tasks; });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level + ": " + c.text);
        HostFixture fixture;
        auto host = fixture.make();
        ASSERT_TRUE(host);
        std::vector<std::string> heard;
        host->onError = [&](const std::string& text) {
            EXPECT_TRUE(isMainThread());
            heard.push_back(text);
        };
        // Sets the baseline: the error that follows comes in while the count stands at 7.
        ASSERT_TRUE(statsAt(*host, 7));
        host->engineLog(*host->engine(), c.level, c.text);
        // An ordinary line behind the one under test. Once it is logged, the line before it has
        // been handled, which makes the expected absence of an error meaningful.
        host->engineLog(*host->engine(), "log", "marker");
        ASSERT_TRUE(runMainUntil([&] { return !HostFixture::logsStarting(*host, "log:marker").empty(); }));
        test::runMainPending();
        EXPECT_EQ(host->diagnostics().lastError, c.isLastError ? std::optional(c.text) : std::nullopt);
        EXPECT_EQ(heard, c.isLastError ? std::vector<std::string>{c.text} : std::vector<std::string>{});
        if (!c.isLastError) {
            host->destroy();
            continue;
        }
        // With 8 only one task has finished since the error, so it stays; 9 is 7 plus two and
        // clears it.
        ASSERT_TRUE(statsAt(*host, 8));
        EXPECT_EQ(host->diagnostics().lastError, c.text);
        ASSERT_TRUE(statsAt(*host, 9));
        EXPECT_FALSE(host->diagnostics().lastError);
        host->destroy();
    }
}

// Without the web-view renderer's library linked, the settings' default renderer is the only one.
TEST(WidgetHost, TheSettingsDefaultRendererServesHostsGivenNoFactory) {
    HostFixture fixture;
    // Works on a copy of the current settings, so that only the default renderer differs within
    // the scope.
    auto settings = *ProcessSettings<HostingSettings>::current();
    std::vector<double> widths;
    settings.defaultRenderer = [&](const std::shared_ptr<const SandboxResources>&, const std::string&, double width,
                                   const WidgetHost::Options&) {
        widths.push_back(width);
        return WidgetHost::DefaultRenderer{fixture.renderer, false};
    };
    {
        SettingsScope scope(std::move(settings));
        auto host =
            WidgetHost::make("<p></p>", "light", 280, {}, test::fixtureResources(), nullptr, WidgetExecutor::make());
        ASSERT_TRUE(host);
        // The host is made here directly and not by the fixture, so its engine is added to the
        // fixture's list by hand.
        fixture.engines.push_back(host->engine());
        EXPECT_EQ(host->rendererObject(), fixture.renderer);
        host->destroy();
    }
    // Exactly one call, with the width that was given to make.
    EXPECT_EQ(widths, std::vector<double>{280});
    // With the scope closed the default renderer is gone again, so the same call gives no host.
    EXPECT_FALSE(
        WidgetHost::make("<p></p>", "light", 280, {}, test::fixtureResources(), nullptr, WidgetExecutor::make()));
}

TEST(WidgetHostModel, RepublishesCoalescedDiagnosticsAndDestroysItsHost) {
    HostFixture fixture;
    // The factory below captures this shared pointer by value, and the test uses it again after
    // the model is gone to count the destroys.
    auto renderer = fixture.renderer;
    auto model = WidgetModel::make("<p></p>", "dark", 320, WidgetModel::defaultOptions(),
                                   [renderer](auto, const std::string&, double) { return renderer; },
                                   test::fixtureResources());
    ASSERT_TRUE(model);
    int assignments = 0;
    // The subscription is held in a variable so that it lasts while the reports come in.
    auto subscription = model->diagnostics().sink([&](const WidgetDiagnostics&) { ++assignments; });
    // All ten are reported before the loop turns, so they must reach the subscriber as one update
    // that already counts ten.
    for (int i = 0; i < 10; ++i) model->host()->diag("code", std::to_string(i));
    ASSERT_TRUE(runMainUntil([&] { return model->diagnostics().value().diags.count("code") == 1; }));
    test::runMainPending();
    EXPECT_EQ(assignments, 1);
    EXPECT_EQ(model->diagnostics().value().diags.at("code").count, 10);

    WidgetView view(model->host());
    // Each call must hand out the host's one view; a new view per call would separate the display
    // from the host.
    EXPECT_EQ(view.makeView(), view.makeView());
    EXPECT_EQ(view.makeView(), model->host()->view());

    // The view above is still in scope, so the single destroy counted below has to come from the
    // model being released.
    model.reset();
    EXPECT_EQ(renderer->destroys(), 1);
}

}  // namespace
}  // namespace bw
