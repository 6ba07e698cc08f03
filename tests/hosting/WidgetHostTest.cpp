#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "WidgetSandbox/hosting/WidgetModel.h"
#include "tests/hosting/HostTestSupport.h"

namespace bw {
namespace {

using test::HostFixture;
using test::runMainUntil;

const auto mainQueue = MainQueueGLib::install();

std::string typeOf(const std::string& message) {
    auto parsed = JSONValue::parse(message);
    const JSONObject* object = parsed ? parsed->asObject() : nullptr;
    const JSONValue* type = object ? object->value("type") : nullptr;
    return type && type->asString() ? *type->asString() : "";
}

std::vector<std::string> typesOf(const std::vector<std::string>& messages) {
    std::vector<std::string> types;
    for (const auto& message : messages) types.push_back(typeOf(message));
    return types;
}

const std::string ready = R"({"type":"ready"})";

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
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    const SandboxConfig given = host->engine()->config();
    SandboxConfig defaults(given.innerWidth, given.innerHeight, given.devicePixelRatio, given.theme);
    defaults.themeParams = given.themeParams;
    EXPECT_EQ(given, defaults);
    host->destroy();

    // What only the host has.
    WidgetHost::Options options;
    EXPECT_EQ(options.maximumHeight, 600);
    EXPECT_FALSE(options.sharedWebKit || options.sharedValidatorThread || options.pools || options.recyclesRenderers ||
                 options.nativeScrolling || options.parallelBoot || options.startBeforeRendererReady ||
                 options.asyncValidation || options.backgroundBoot);
    EXPECT_TRUE(options.sideChannels.empty());
    EXPECT_FALSE(options.assetResolver);

    setDefaultQuickJSBackend(QuickJSBackend::boxed);
    EXPECT_EQ(WidgetHost::Options().engine, QuickJSBackend::boxed);
    setDefaultQuickJSBackend(QuickJSBackend::native);
    EXPECT_EQ(WidgetHost::Options().engine, QuickJSBackend::native);
}

TEST(WidgetHostOptions, HeightIsClampedBetweenMinimumAndMaximum) {
    struct Case {
        double maximumHeight;
        double reported;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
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
        fixture.renderer->post(R"({"type":"size","height":)" + std::to_string(c.reported) + "}");
        EXPECT_EQ(host->diagnostics().height, c.expected) << c.maximumHeight << " " << c.reported;
        host->destroy();
    }
}

TEST(WidgetHost, PageMessagesWaitForReadyInOrderAndReadyCountsOnce) {
    HostFixture fixture;
    auto host = fixture.make();
    ASSERT_TRUE(host);
    host->engineOps(*host->engine(), R"([{"op":"text","id":1,"text":"a"}])");
    host->engineRequestsFrame(*host->engine());
    host->engineLog(*host->engine(), "log", "published");
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().nodes == 7; }));
    test::runMainPending();
    EXPECT_TRUE(fixture.renderer->sent().empty());
    EXPECT_EQ(fixture.renderer->loads(), 1);

    fixture.renderer->post(ready);
    auto sent = fixture.renderer->sent();
    EXPECT_EQ(typesOf(sent), (std::vector<std::string>{"theme", "safeArea", "policy", "ops", "requestFrame"}));
    EXPECT_EQ(sent[2], R"({"type":"policy","policy":"strict"})");
    EXPECT_EQ(sent[3], R"({"type":"ops","ops":[{"op":"text","id":1,"text":"a"}]})");

    fixture.renderer->post(ready);
    EXPECT_EQ(fixture.renderer->sent().size(), sent.size());
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    EXPECT_EQ(HostFixture::logsStarting(*host, "trace:boot").size(), 1u);
    host->destroy();
}

TEST(WidgetHost, StartBeforeReadyStartsOnceAtConstruction) {
    HostFixture fixture;
    WidgetHost::Options options;
    options.startBeforeRendererReady = true;
    options.parallelBoot = true;
    auto host = fixture.make(options);
    ASSERT_TRUE(host);
    // Loaded before the page ever reported ready: the engine started with the host.
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
    fixture.renderer->post(ready);
    fixture.renderer->post(markEvent("after-ready"));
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
    auto answer = std::async(std::launch::async, [&] { return host->engineQuery(*host->engine(), R"({"q":"rect"})"); });
    // The query has been validated and waits in the page queue.
    ASSERT_TRUE(runMainUntil([&] { return fixture.validator->queries == 1; }));
    test::runMainPending();
    host->destroy();
    host->destroy();
    EXPECT_EQ(answer.get().json, R"({"error":"dead"})");
    EXPECT_EQ(fixture.renderer->destroys(), 1);
    EXPECT_FALSE(fixture.renderer->onMessage());
    // After destroy nothing reaches the page any more.
    host->setTheme("dark");
    test::runMainPending();
    EXPECT_TRUE(fixture.renderer->sent().empty());
    bool answered = false;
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
    auto queries = [&] {
        std::vector<std::string> found;
        for (const auto& message : fixture.sentOfType("query"))
            if (message.find("\"qid\":-1") == std::string::npos) found.push_back(message);
        return found;
    };
    ASSERT_TRUE(runMainUntil([&] { return !queries().empty(); }));
    EXPECT_EQ(queries(), std::vector<std::string>{R"({"type":"query","qid":1,"query":{"q":"rect"}})"});
    fixture.renderer->post(R"({"type":"result","qid":7,"result":{"w":1}})");  // no such query
    fixture.renderer->post(R"({"type":"result","qid":1,"result":{"w":5},"binaryBase64":"AQI="})");
    auto answered = answer.get();
    EXPECT_EQ(answered.json, R"({"w":5})");
    EXPECT_EQ(answered.binary, (std::vector<uint8_t>{1, 2}));

    auto refused =
        std::async(std::launch::async, [&] { return host->engineQuery(*host->engine(), R"({"q":"refused"})"); });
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
    host->engineOps(*host->engine(), "[]");
    host->engineLog(*host->engine(), "log", "published");
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().nodes == 7; }));
    EXPECT_TRUE(fixture.sentOfType("ops").empty());

    fixture.validator->stopAfterBatch = true;
    host->engineOps(*host->engine(), R"([{"op":"text","id":2,"text":"b"}])");
    host->engineDied(*host->engine(), "cpu");
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().dead.has_value(); }));
    test::runMainPending();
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
    struct Case {
        const char* report;
        std::function<void(WidgetHost&)> send;
        std::string reaches;
    };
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

        auto beats = std::make_shared<std::atomic<int64_t>>(0);
        auto beating = std::make_shared<std::atomic<bool>>(true);
        auto beat = std::make_shared<std::function<void()>>();
        *beat = [beats, beating, weak = std::weak_ptr<std::function<void()>>(beat)] {
            if (!beating->load()) return;
            ++*beats;
            if (auto next = weak.lock()) MainQueue::shared()->asyncAfter(0.001, *next);
        };
        MainQueue::shared()->async(*beat);

        std::atomic<bool> busyDone{false};
        std::atomic<bool> loopTurned{false};
        fixture.validator->busy = [&] {
            int64_t from = beats->load();
            auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (beats->load() < from + 5 && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            loopTurned = beats->load() >= from + 5;
            busyDone = true;
        };
        size_t before = fixture.sentOfType(c.reaches).size();
        c.send(*host);
        ASSERT_TRUE(runMainUntil([&] { return busyDone.load(); })) << c.report;
        EXPECT_TRUE(loopTurned.load()) << c.report;
        ASSERT_TRUE(runMainUntil([&] { return fixture.sentOfType(c.reaches).size() > before; })) << c.report;
        *beating = false;
        host->destroy();
        test::runMainPending();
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
    const size_t before = host->diagnostics().logs.size();
    const int64_t lines = 200000;
    std::thread flood([&] {
        for (int64_t i = 0; i < lines; ++i) host->engineLog(*host->engine(), "log", "line " + std::to_string(i));
        host->engineLog(*host->engine(), "error", "Uncaught Error: after the flood");
    });
    flood.join();
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().lastError.has_value(); }));
    host->diag("settle", "");
    auto diagnostics = host->diagnostics();
    EXPECT_EQ(diagnostics.lastError, "Uncaught Error: after the flood");
    const size_t kept = WidgetDiagnostics::maxLogs - before;
    ASSERT_EQ(diagnostics.logs.size(), WidgetDiagnostics::maxLogs);
    EXPECT_EQ(diagnostics.logs[before].text, "line 0");
    EXPECT_EQ(diagnostics.logs.back().text, "line " + std::to_string(kept - 1));
    EXPECT_EQ(diagnostics.droppedLogs, lines + 1 - int64_t(kept));

    host->destroy();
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
    std::optional<std::optional<std::string>> answer;
    host->evaluateInWidget("6 * 7", [&](std::optional<std::string> result) { answer = result; });
    ASSERT_TRUE(runMainUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->has_value());
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().droppedLogs > 0; }));
    EXPECT_FALSE(host->diagnostics().dead);
    EXPECT_EQ(host->diagnostics().logs.size(), WidgetDiagnostics::maxLogs);
    host->destroy();
}

TEST(WidgetHost, PaintLimitReportsFreezeOnlyUnderTheStrictPolicy) {
    struct Case {
        SandboxPolicy policy;
        std::string message;
        std::optional<std::string> dead;
        std::string diagCode;
    };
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
        auto diagnostics = host->diagnostics();
        EXPECT_EQ(diagnostics.dead, c.dead) << c.message;
        if (c.diagCode.empty())
            EXPECT_TRUE(diagnostics.diags.empty()) << c.message;
        else
            EXPECT_EQ(diagnostics.diags[c.diagCode].count, 1) << c.message;
        host->destroy();
    }
}

TEST(WidgetHost, ValidatorDiagnosticBeforeWiringIsKept) {
    HostFixture fixture;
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
                for (int i = 1; i <= answers; ++i) done(WidgetRequestAnswer{std::to_string(i)});
            };
        if (c.dead) {
            fixture.renderer->post(ready);
            fixture.renderer->post(R"({"type":"limit","code":"paint-limit","count":99})");
        }
        auto outcomes = std::make_shared<std::vector<std::string>>();
        WidgetRequestCompletion respond([outcomes](WidgetRequestOutcome outcome) {
            if (outcome.isUnsupported())
                outcomes->push_back("unsupported");
            else if (auto* answer = std::get_if<WidgetRequestAnswer>(&outcome.value))
                outcomes->push_back("answer:" + answer->result.value_or(""));
        });
        host->engineRequest(*host->engine(), WidgetRequest{"{}", false}, respond);
        host->engineCopyText(*host->engine(), "flush");
        std::string copied;
        host->onCopyText = [&](const std::string& text) { copied = text; };
        ASSERT_TRUE(runMainUntil([&] { return !copied.empty() || c.dead; })) << c.name;
        test::runMainPending();
        EXPECT_EQ(*outcomes, c.expected) << c.name;
        EXPECT_EQ(calls, c.handler && !c.dead ? 1 : 0) << c.name;
        host->destroy();
    }
}

TEST(WidgetHost, ActivationNeedsAPositiveClickDetail) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"type":"click","detail":1})", true},     {R"({"type":"click","detail":0})", false},
        {R"({"type":"click"})", false},               {R"({"type":"dblclick","detail":2})", true},
        {R"({"type":"pointerdown"})", true},          {R"({"type":"mouseup"})", true},
        {R"({"type":"keydown"})", false},             {R"("click")", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(WidgetHost::isUserActivation(*JSONValue::parse(text)), expected) << text;
}

TEST(WidgetHost, StyleBlocksForWarmingStopAtFourOrABrokenBlock) {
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
    EXPECT_FALSE(WidgetHost::make("<p></p>", "light", 320, {}, test::fixtureResources(), nullptr, WidgetExecutor::make()));
    WidgetValidators::setMaker(nullptr);
    EXPECT_FALSE(fixture.make());
}

TEST(WidgetHostModel, RepublishesCoalescedDiagnosticsAndDestroysItsHost) {
    HostFixture fixture;
    auto renderer = fixture.renderer;
    auto model = WidgetModel::make("<p></p>", "dark", 320, WidgetModel::defaultOptions(),
                                   [renderer](auto, const std::string&, double) { return renderer; },
                                   test::fixtureResources());
    ASSERT_TRUE(model);
    int assignments = 0;
    auto subscription = model->diagnostics().sink([&](const WidgetDiagnostics&) { ++assignments; });
    for (int i = 0; i < 10; ++i) model->host()->diag("code", std::to_string(i));
    ASSERT_TRUE(runMainUntil([&] { return model->diagnostics().value().diags.count("code") == 1; }));
    test::runMainPending();
    EXPECT_EQ(assignments, 1);
    EXPECT_EQ(model->diagnostics().value().diags.at("code").count, 10);

    WidgetView view(model->host());
    EXPECT_EQ(view.makeView(), view.makeView());
    EXPECT_EQ(view.makeView(), model->host()->view());

    model.reset();
    EXPECT_EQ(renderer->destroys(), 1);
}

}  // namespace
}  // namespace bw
