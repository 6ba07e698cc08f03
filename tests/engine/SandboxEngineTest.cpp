/*
 * Drives LocalSandboxEngine through boot, prewarming, tasks and release, and judges it by what a
 * RecordingDelegate collected: dispatched messages, logs, diagnostics and deaths. The fixture
 * bundle traces the messages it receives, so the boot message can be parsed back and checked. Work
 * is posted to the engine's own thread, so a test that creates its engine directly calls settle()
 * or waits on the delegate before reading results, while a BootedEngine can be read right after
 * construction. The delegate is set before start() so that the boot is recorded too.
 */
#include "WidgetSandbox/engine/LocalSandboxEngine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "EngineTestSupport.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"

namespace bw::test {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Uses EXPECT because ASSERT works only in functions returning void. On bad text the failure is
// recorded and a default value is returned.
JSONValue parsed(const std::string& text) {
    auto value = JSONValue::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : JSONValue();
}

// The "config" object of the boot message the fixture received.
JSONObject bootConfig(const RecordingDelegate& delegate) {
    // A trace line is the message name, a space and its JSON, so the payload of "boot {...}"
    // begins at index 5. The first boot line is used; without one the test fails and gets an empty
    // object.
    for (const auto& line : delegate.logs("trace")) {
        if (!line.starts_with("boot ")) continue;
        JSONValue message = parsed(line.substr(5));
        return *message.asObject()->value("config")->asObject();
    }
    ADD_FAILURE() << "no boot message";
    return {};
}

TEST(SandboxEngine, BuildsArgumentTextsOnTheCallingThread) {
    const struct {
        double time;
        // The expected texts fit a time floored to whole steps of 0.1 in double arithmetic. 0.3 /
        // 0.1 is just under 3, so two steps remain and give 0.2; 0.7 keeps six steps, and 6 * 0.1
        // is 0.6000000000000001. A whole number still carries its ".0".
        const char* text;
    } frames[] = {{16.6667, "16.6"}, {16, "16.0"}, {0.3, "0.2"}, {0.7, "0.6000000000000001"}, {1000.05, "1000.0"}};
    for (const auto& f : frames) EXPECT_EQ(LocalSandboxEngine::frameText(f.time), f.text) << f.time;

    JSONValue viewport = parsed(LocalSandboxEngine::viewportJSON(400, 300, 2));
    EXPECT_EQ(*viewport.asObject()->value("innerWidth"), JSONValue::number(400));
    EXPECT_EQ(*viewport.asObject()->value("innerHeight"), JSONValue::number(300));
    EXPECT_EQ(*viewport.asObject()->value("dpr"), JSONValue::number(2));

    // Theme parameters are filtered by name, so "evil" is dropped although its colour is well
    // formed, and colours are written in lower case.
    JSONValue theme = parsed(LocalSandboxEngine::themeJSON("dark", {{"bg_color", "#AABBCC"}, {"evil", "#000000"}}));
    EXPECT_EQ(*theme.asObject()->value("theme"), JSONValue::string("dark"));
    EXPECT_EQ(theme.asObject()->value("themeParams")->jsonText(), R"({"bg_color":"#aabbcc"})");

    // Outside strict mode, delete returns false for a property that cannot be removed instead of
    // throwing. Each result is therefore tested, and the error names the global that stayed.
    // Deleting an absent global returns true, so a host function that was not installed causes no
    // error.
    EXPECT_EQ(LocalSandboxEngine::hideHostScript(),
              "(function(g){if(!delete g.__host)throw new Error('__host');"
              "if(!delete g.__hostBinary)throw new Error('__hostBinary');"
              "if(!delete g.__hostCanvas)throw new Error('__hostCanvas');"
              "if(!delete g.__hostOps)throw new Error('__hostOps');"
              "if(!delete g.__bwDispatch)throw new Error('__bwDispatch');})(globalThis);");
}

// Each test of this suite runs once for every QuickJS backend available in the build.
class SandboxEngineBoot : public ::testing::TestWithParam<QuickJSBackend> {};
INSTANTIATE_TEST_SUITE_P(Backends, SandboxEngineBoot, ::testing::ValuesIn(backendsOfThisBuild()), backendName);

TEST_P(SandboxEngineBoot, BootsThenLoadsAndReportsHow) {
    BootedEngine booted(testConfig(), GetParam());
    auto& delegate = *booted.delegate;
    EXPECT_THAT(delegate.dispatched(), ElementsAre("boot", "loaded"));
    EXPECT_THAT(delegate.diags("boot"), ElementsAre(MatchesRegex("sandbox bundle eval [0-9]+ ms \\(source\\)")));
    // Only the boxed backend announces itself with an engine diagnostic; the other one must stay
    // silent.
    if (GetParam() == QuickJSBackend::boxed) {
        EXPECT_THAT(delegate.diags("engine"), ElementsAre(HasSubstr("boxed QuickJS")));
    } else {
        EXPECT_TRUE(delegate.diags("engine").empty());
    }
    EXPECT_THAT(delegate.texts("loaded"), ElementsAre(""));
    EXPECT_TRUE(delegate.deaths().empty());
    // Both boot turns are bracketed by task notices; the first turn's report is due at once, the
    // second's waits for the spacing and is overtaken by the forced report at the end of the boot.
    auto entries = delegate.entries();
    // Only task notices, the load and statistics are kept, since the recording also holds entries
    // that don't matter for this order.
    std::vector<std::string> order;
    for (const auto& e : entries)
        if (e.what == "started" || e.what == "completed" || e.what == "loaded" || e.what == "stats") order.push_back(e.what);
    EXPECT_THAT(order, ElementsAre("started", "stats", "completed", "started", "completed", "loaded", "stats"));
    // Usage has a value only once a context exists; before prewarming or starting it is empty.
    EXPECT_TRUE(booted.engine->memoryUsage());
}

TEST_P(SandboxEngineBoot, StaleBytecodeFallsBackToSourceOnce) {
    std::string source = fixtureBundle();
    // Bytecode is compiled by the native backend whatever the parameter is, so the first check
    // also shows that each tested backend can load it.
    auto compile = [&](const std::string& text) {
        QuickJSContext compiler(64 << 20, JSThread::jsStackLimit, QuickJSBackend::native);
        auto bytes = compiler.compileBytecode(text, "sandbox-bundle.js");
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : SandboxResources::Bytes{};
    };
    BootedEngine fresh(testConfig(), GetParam(), fixtureResources(source, compile(source)));
    EXPECT_THAT(fresh.delegate->diags("boot"), ElementsAre(HasSubstr("(bytecode)")));
    EXPECT_TRUE(fresh.delegate->diags("bytecode").empty());

    // The added comment line changes nothing the script does, so the engine can notice the stale
    // bytecode only by tying it to the exact source text. It then reports the fallback once and
    // boots from the source as usual.
    BootedEngine stale(testConfig(), GetParam(), fixtureResources(source, compile(source + "\n// older")));
    EXPECT_THAT(stale.delegate->diags("bytecode"),
                ElementsAre(MatchesRegex("sandbox-bundle\\.js: falling back to source \u2014 [^\n]+")));
    EXPECT_THAT(stale.delegate->diags("boot"), ElementsAre(HasSubstr("(source)")));
    EXPECT_THAT(stale.delegate->dispatched(), ElementsAre("boot", "loaded"));
}

TEST(SandboxEngine, BootMessageCarriesConfigurationAndCheckedWidgetFields) {
    SandboxConfig config = testConfig();
    // A feature reaches the widget only if both the configuration and the engine's own set name
    // it. Here the sets are canvasWords with morphUpdates and binaryOps with canvasWords, so the
    // message lists canvasWords alone.
    config.features = {"canvasWords", "morphUpdates"};
    config.locale = "not a locale!";
    config.visible = false;
    config.policy = SandboxPolicy::compat;
    config.storage.local = {{"k", "v"}};
    // 2000 bytes exceed the limit of 1024, so the widget gets null and a diagnostic says why. The
    // valid publicData beside it is still delivered: fields are checked one by one.
    config.data.chatData = std::string(2000, 'x');
    config.data.publicData = "pub";
    config.context.canQuery = true;
    config.context.chatType = WidgetChatType::group;
    config.context.viewer = WidgetViewer{};
    config.context.viewer->id = 42;
    config.context.viewer->firstName = "Ann";
    auto engine = LocalSandboxEngine::create(fixtureResources(), {"binaryOps", "canvasWords"}, QuickJSBackend::native);
    auto delegate = std::make_shared<RecordingDelegate>();
    engine->setDelegate(delegate);
    engine->start("<b>x</b>", config);
    settle(*engine);

    JSONObject boot = bootConfig(*delegate);
    EXPECT_EQ(boot.value("features")->jsonText(), R"(["canvasWords"])");
    EXPECT_EQ(*boot.value("locale"), JSONValue::string("en-US"));
    EXPECT_EQ(*boot.value("visible"), JSONValue::boolean(false));
    EXPECT_EQ(*boot.value("policy"), JSONValue::string("compat"));
    EXPECT_EQ(*boot.value("profile"), JSONValue::number(1));
    EXPECT_EQ(boot.value("viewport")->jsonText(), R"({"innerWidth":400,"innerHeight":300,"dpr":2})");
    EXPECT_EQ(boot.value("storage")->jsonText(), R"({"local":{"k":"v"},"session":{}})");
    EXPECT_TRUE(boot.value("chatData")->isNull());
    EXPECT_EQ(*boot.value("publicData"), JSONValue::string("pub"));
    EXPECT_EQ(*boot.value("chatType"), JSONValue::string("group"));
    EXPECT_EQ(*boot.value("viewer")->asObject()->value("first_name"), JSONValue::string("Ann"));
    EXPECT_EQ(*boot.value("isPreview"), JSONValue::boolean(false));
    EXPECT_THAT(delegate->diags("data-rejected"),
                ElementsAre("chatData: not text of at most 1024 bytes (UTF-8, no NUL); the widget sees null"));
    // The malformed locale is replaced by en-US only in the boot message; the stored configuration
    // keeps what the caller passed.
    EXPECT_EQ(engine->config().locale, "not a locale!");
}

// A preview and a copy each get a null chat type, even though canQuery is set and a type is given.
// Only the preview is reported as isPreview.
TEST(SandboxEngine, PreviewAndCopyHideChatViewerAndStorage) {
    const struct {
        bool preview, copy;
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        SandboxConfig config = testConfig();
        config.storage.local = {{"k", "v"}};
        config.context.canQuery = true;
        config.context.preview = c.preview;
        config.context.isCopy = c.copy;
        config.context.chatType = WidgetChatType::privateChat;
        config.context.viewer = WidgetViewer{};
        config.context.viewer->id = 1;
        BootedEngine booted(config);
        JSONObject boot = bootConfig(*booted.delegate);
        EXPECT_TRUE(boot.value("chatType")->isNull());
        EXPECT_EQ(*boot.value("isPreview"), JSONValue::boolean(c.preview));
        // A preview's storage is a bare empty object, without the "local" and "session" members
        // that an ordinary boot sends even when one of them is empty.
        if (c.preview) {
            EXPECT_TRUE(boot.value("viewer")->isNull());
            EXPECT_EQ(boot.value("storage")->jsonText(), "{}");
        }
    }
}

TEST(SandboxEngine, HostGlobalsAreHiddenAndOptionalOnesFollowFeatures) {
    // typeof gives "undefined" for a name that doesn't exist instead of throwing, so one script
    // can probe hidden globals. The first five are the globals themselves; the last three are the
    // references the fixture bundle keeps on t. Of these, hostBinary is present without any
    // feature, while hostOps and hostCanvas appear only in the engine with binaryOps and
    // canvasWords.
    const std::string probe =
        "t.log([typeof __host, typeof __hostBinary, typeof __hostCanvas, typeof __hostOps, typeof __bwDispatch,"
        " typeof t.hostOps, typeof t.hostCanvas, typeof t.hostBinary].join())";
    BootedEngine bare;
    bare.run(probe);
    SandboxConfig config = testConfig();
    config.features = {"binaryOps", "canvasWords"};
    BootedEngine full(config);
    full.run(probe);
    EXPECT_THAT(bare.results(), ElementsAre("undefined,undefined,undefined,undefined,undefined,undefined,undefined,function"));
    EXPECT_THAT(full.results(), ElementsAre("undefined,undefined,undefined,undefined,undefined,function,function,function"));
}

TEST(SandboxEngine, TasksBeforeBootRunAfterLoadedInOrder) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto engine = LocalSandboxEngine::create("<p/>", testConfig(), fixtureResources(), QuickJSBackend::native);
    engine->setDelegate(delegate);
    // One event is posted before prewarming and one after it. Neither may run yet: settling before
    // start() shows that a prewarmed context leaves queued tasks alone. After start() both follow
    // "loaded", in the order they were posted.
    engine->event(jsEvent("t.log('first')"));
    engine->prewarm();
    engine->event(jsEvent("t.log('second')"));
    settle(*engine);
    EXPECT_TRUE(engine->isPrewarmed());
    EXPECT_TRUE(delegate->dispatched().empty());
    engine->start();
    settle(*engine);
    EXPECT_THAT(delegate->dispatched(), ElementsAre("boot", "loaded", "event", "event"));
    EXPECT_THAT(delegate->logs("result"), ElementsAre("first", "second"));
}

TEST(SandboxEngine, PrewarmOnceThenStartReusesTheContext) {
    auto delegate = std::make_shared<RecordingDelegate>();
    int evaluations = 0;
    // The extra script logs when the bundle is evaluated, so a second evaluation would show up as
    // a second "evaluated" entry.
    auto engine = LocalSandboxEngine::create(fixtureResources(fixtureBundle("host('log', 'result:evaluated');")), {},
                                        QuickJSBackend::native);
    engine->setDelegate(delegate);
    // Counts boots independently of the log; the counter is read only after settle().
    engine->setAfterBoot([&](QuickJSContext&) { ++evaluations; });
    EXPECT_FALSE(engine->memoryUsage());
    engine->prewarm();
    engine->prewarm();
    EXPECT_TRUE(engine->isPrewarmed());
    SandboxConfig config = testConfig();
    // The configuration arrives when the context already exists. It must be adopted without
    // building a new context, hence the changed memory limit that is checked at the end. The
    // second start() and the late prewarm() must have no effect.
    config.memoryLimitBytes = 16 << 20;
    engine->start("<p/>", config);
    engine->start("<p/>", config);
    engine->prewarm();
    settle(*engine);
    EXPECT_THAT(delegate->logs("result"), ElementsAre("evaluated"));
    EXPECT_THAT(delegate->diags("boot"), ElementsAre(HasSubstr(", prewarmed)")));
    EXPECT_THAT(delegate->dispatched(), ElementsAre("boot", "loaded"));
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(engine->config().memoryLimitBytes, 16 << 20);
}

TEST(SandboxEngine, RefusedBundleDiesOnceAndStaysQuietWhilePrewarming) {
    // A complete bundle follows the foreign stamp, so the first line alone causes the refusal.
    std::string refused = "/* widget-sandbox version=0.6.5 protocol=9 profile=1 sdk=1 */\n" + fixtureBundle();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto engine = LocalSandboxEngine::create("<p/>", testConfig(), fixtureResources(refused), QuickJSBackend::native);
    engine->setDelegate(delegate);
    engine->prewarm();
    EXPECT_FALSE(engine->isPrewarmed());
    // Prewarming keeps the failure to itself; the mismatch and the single death are reported once
    // start() is called. The event posted afterwards is dropped.
    EXPECT_TRUE(delegate->entries().empty());
    engine->start();
    engine->event(jsEvent("t.log('never')"));
    settle(*engine);
    EXPECT_EQ(delegate->diags("bundle-mismatch").size(), 1u);
    EXPECT_THAT(delegate->deaths(), ElementsAre("sandbox bundle failed to load"));
    EXPECT_TRUE(delegate->dispatched().empty());
}

TEST(SandboxEngine, BrokenBundlesFailToLoad) {
    // The stamps are valid, so these bundles pass the stamp check and fail later: the first
    // throws, the second never defines __bwDispatch. In the third, a top-level var makes a global
    // that delete cannot remove, so the hiding script throws.
    const std::string cases[] = {
        BundleStamp::glue().line() + "\nthrow new Error('nope');",
        BundleStamp::glue().line() + "\nglobalThis.other = 1;",
        // A non-configurable entry cannot be hidden.
        BundleStamp::glue().line() + "\nvar __bwDispatch = function () {};",
    };
    for (const auto& source : cases) {
        BootedEngine booted(testConfig(), QuickJSBackend::native, fixtureResources(source));
        EXPECT_THAT(booted.delegate->deaths(), ElementsAre("sandbox bundle failed to load")) << source;
    }
}

TEST(SandboxEngine, MorphAndTrustedEvaluationRunAsTasks) {
    SandboxConfig config = testConfig();
    config.features = {"morphUpdates"};
    auto engine = LocalSandboxEngine::create(fixtureResources(), {"morphUpdates"}, QuickJSBackend::native);
    auto delegate = std::make_shared<RecordingDelegate>();
    engine->setDelegate(delegate);
    // Starting from a text tells an answer of "no result" apart from a callback that never ran.
    // Before start() there is nothing to evaluate in, so the answer is empty.
    std::optional<std::string> early = "unset";
    engine->evaluateTrusted("return 1", [&](std::optional<std::string> r) { early = r; });
    engine->start("<p/>", config);
    std::optional<bool> morphed;
    std::optional<std::string> trusted;
    engine->morph("<p>new</p>", [&](bool done) { morphed = done; });
    // The text is a function body, so it needs its own return; the result comes back as JSON with
    // a success flag.
    engine->evaluateTrusted("return 1 + 2", [&](std::optional<std::string> r) { trusted = r; });
    settle(*engine);
    EXPECT_FALSE(early);
    EXPECT_EQ(morphed, true);
    EXPECT_EQ(trusted, std::optional<std::string>(R"({"ok":true,"value":3})"));
    EXPECT_THAT(delegate->logs("trace").back(), "morph {\"html\":\"<p>new</p>\"}");

    BootedEngine plain;  // neither feature set has "morphUpdates"
    std::optional<bool> refused;
    // The callback still gets an answer, false, and no message is dispatched to the widget.
    plain.engine->morph("<p/>", [&](bool done) { refused = done; });
    settle(*plain.engine);
    EXPECT_EQ(refused, false);
    EXPECT_THAT(plain.delegate->dispatched(), ElementsAre("boot", "loaded"));
}

TEST(SandboxEngine, ReleaseOnTheEngineThreadDoesNotWaitForItself) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto engine = LocalSandboxEngine::create("<p/>", testConfig(), fixtureResources(), QuickJSBackend::native);
    std::weak_ptr<SandboxEngine> weak = engine;
    engine->setDelegate(delegate);
    engine->start();
    engine->event(jsEvent("t.log('ran')"));
    // The posted blocks hold the engine: the last of them releases it on its own thread.
    engine.reset();
    // The last reference goes away on the engine's thread, so expiry has to be awaited. The
    // event's result is then checked too: dropping the caller's reference doesn't cancel work
    // already posted.
    EXPECT_TRUE(delegate->waitUntil([&] { return weak.expired(); }));
    EXPECT_THAT(delegate->logs("result"), ElementsAre("ran"));
}

TEST(SandboxEngine, ReleaseOnAnotherThreadHandsTheContextBack) {
    auto booted = std::make_unique<BootedEngine>();
    std::weak_ptr<SandboxEngine> weak = booted->engine;
    // Moving the pointer makes the thread's closure the caller's sole owner, and mutable is needed
    // because reset() changes that capture. The fixture object stays alive for its delegate, which
    // is used below.
    std::thread([engine = std::move(booted->engine)]() mutable { engine.reset(); }).join();
    // A block still running on the engine's thread may hold the engine a moment longer on a loaded
    // machine, and release it there (as above): either way it is freed, and nothing waits for itself.
    EXPECT_TRUE(booted->delegate->waitUntil([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace bw::test
