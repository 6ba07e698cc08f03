// The trusted validator over stand-in scripts: threads, build, script calls, metering, the native
// switch, policy, icons, reuse and release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "platform/Clock.h"
#include "platform/ProcessSettings.h"
#include "tests/validation/TrustedValidatorSupport.h"

namespace bw {
namespace {

using test::resourcesWith;
using test::standInBundle;
using test::withTables;
using Kind = TrustedValidator::RenderBatch::Kind;

using test::bootOps;

// Counts reads of the thread CPU clock; the other clocks are the system's.
class CountingClock final : public Clock {
public:
    double mediaTime() const override { return Clock::system().mediaTime(); }
    double systemUptime() const override { return Clock::system().systemUptime(); }
    // Returns the value from before the addition, so the first read is 0 and the second 0.25. Two
    // neighbouring reads thus differ by exactly 250 ms, and each read made between them adds
    // another 250 ms.
    double threadCPUTime() const override {
        reads.fetch_add(1);
        return cpu.fetch_add(0.25);  // each read a quarter second later
    }
    // Mutable because the clock's methods are const, and atomic because the validator's thread may
    // read while the test's thread looks at the counts.
    mutable std::atomic<int> reads{0};
    mutable std::atomic<double> cpu{0};
};

TEST(TrustedValidatorThreads, SharedThreadCountFollowsProcessors) {
    // Half the processors, rounded down and held between 1 and 4: 7 gives 3, 64 would give 32 and
    // is cut to 4, and 0 is raised to 1.
    const std::pair<int64_t, int64_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {64, 4}};
    for (auto [processors, threads] : cases)
        EXPECT_EQ(TrustedValidator::sharedThreadCountFor(processors), threads) << processors;
}

TEST(TrustedValidatorThreads, RotationHandsOutTheSharedSetInOrder) {
    const int64_t count = TrustedValidator::sharedThreadCount();
    std::vector<std::string> names;
    // Three rounds are drawn so that two whole ones remain wherever the first begins: start is at
    // most count - 1, so the last index read below is 3 * count - 2.
    for (int64_t i = 0; i < 3 * count; ++i) {
        auto thread = TrustedValidator::sharedThreadForNextValidator();
        EXPECT_TRUE(TrustedValidator::isShared(thread));
        names.push_back(thread->name());
    }
    // Other tests may have taken threads before: find where a round starts.
    auto start = std::find(names.begin(), names.end(), "widget.validator") - names.begin();
    ASSERT_LT(start, count);
    for (int64_t i = 0; i < 2 * count; ++i) {
        int64_t index = i % count;
        EXPECT_EQ(names[size_t(start + i)], index == 0 ? "widget.validator" : "widget.validator." + std::to_string(index));
    }
    // Carries the same name as the first shared thread, so isShared has to go by the thread itself
    // and not by what it is called.
    auto own = std::make_shared<JSThread>("widget.validator");
    EXPECT_FALSE(TrustedValidator::isShared(own));
    own->stop();
}

class TrustedValidatorBuild : public test::TrustedValidatorFixture {};

TEST_F(TrustedValidatorBuild, GlueDefinesEachGlobalOnItsOwnLine) {
    std::string_view glue = TrustedValidator::glueScript();
    // Pins the exact length of the glue text: an edit to the script has to change this number too.
    EXPECT_EQ(glue.size(), 1445u);
    EXPECT_NE(glue.back(), '\n');
    const char* globals[] = {"processOps", "validateQuery", "validateListen", "validatePreventDefault",
                             "validateAnim", "setTheme", "nativeScrolling", "rewriteMediaQuery", "nodeCount",
                             "markLoaded", "isCanvas", "create", "tables", "setPolicy", "warmCss", "native",
                             "cssProp", "cssAttr", "cssValue", "cssSheet", "canvasCmds"};
    // Walks the glue line by line. The order of the names above matters, since each one is
    // compared with the next line in turn.
    size_t start = 0;
    for (const char* name : globals) {
        size_t end = glue.find('\n', start);
        std::string_view line = glue.substr(start, end == std::string_view::npos ? glue.size() - start : end - start);
        EXPECT_EQ(line.rfind(std::string("globalThis.__v_") + name + " = (", 0), 0u) << line;
        // The last line has no newline, so start moves to the end of the text there instead of
        // wrapping round from npos.
        start = end == std::string_view::npos ? glue.size() : end + 1;
    }
    // Holds just when the names used up the whole text; an additional global after the last listed
    // one would leave start short of the end.
    EXPECT_EQ(start, glue.size());
}

TEST_F(TrustedValidatorBuild, RefusedResourcesMakeNoContext) {
    // The false gives the sandbox script a stamp line that differs from the glue's, while the
    // validator bundle itself is sound. The refusal therefore comes from the stamps and not from a
    // script error.
    auto resources = resourcesWith(withTables(standInBundle()), std::nullopt, false);
    ASSERT_TRUE(resources->refusal());
    auto made = TrustedValidator::create("light", resources, nullptr, diags.sink());
    ASSERT_FALSE(made);
    ASSERT_TRUE(std::holds_alternative<BundleStamp::Refused>(made.error()));
    EXPECT_EQ(std::get<BundleStamp::Refused>(made.error()).reason, *resources->refusal());
    EXPECT_EQ(diags.messages("bundle-mismatch"), std::vector<std::string>{*resources->refusal()});

    // Built in the background: the same report, then every operation answers its empty result quietly.
    diags.clear();
    // Unlike create, background has no error to return: it hands back a validator whose build is
    // then refused on its thread. Callers hold a live object, so each operation needs an answer of
    // its own.
    auto v = tracked(TrustedValidator::background("light", resources, nullptr, diags.sink()));
    v->useNativeModel(true);
    EXPECT_EQ(v->validateListen("[\"click\"]"), "[]");
    EXPECT_EQ(v->validateQuery("{\"q\":\"viewport\"}"), std::nullopt);
    EXPECT_EQ(v->processOps(bootOps), "[]");
    EXPECT_EQ(v->processOpsForRenderer(bootOps, {}, true), TrustedValidator::RenderBatch::none());
    EXPECT_FALSE(v->usesNativeModel());
    // The source is settled by a build that succeeds, so after a refusal it still reads as
    // pending.
    EXPECT_EQ(v->bundleSource(), "pending");
    auto all = diags.all();
    // Two entries for the whole run: the refusal and the failed build. The calls made since added
    // none, so a refused validator does not flood the log with one error per call.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, "bundle-mismatch");
    EXPECT_EQ(all[1], std::make_pair(std::string("validator-error"), "build: " + *resources->refusal()));
}

TEST_F(TrustedValidatorBuild, BytecodeFromAnotherSourceFallsBackOnce) {
    std::string source = withTables(standInBundle());
    // Compiled under the validator's own memory and stack limits, and with the file name that the
    // fallback message below begins with.
    QuickJSContext compiler(TrustedValidator::memoryLimit, TrustedValidator::stackLimit, QuickJSBackend::native);
    auto same = compiler.compileBytecode(source, "validator-bundle.js");
    // The added text is a comment, so both scripts behave alike. What makes this bytecode stale is
    // that it was compiled from different source text.
    auto other = compiler.compileBytecode(source + "\n// another build", "validator-bundle.js");
    ASSERT_TRUE(same && other);

    auto fresh = TrustedValidator::create("light", resourcesWith(source, same.value()), nullptr, diags.sink());
    ASSERT_TRUE(fresh);
    tracked(fresh.value());
    EXPECT_EQ(fresh.value()->bundleSource(), "bytecode");
    EXPECT_TRUE(diags.all().empty());

    // Stale bytecode is not a build failure: create succeeds from the source text and leaves one
    // diagnostic.
    auto stale = TrustedValidator::create("light", resourcesWith(source, other.value()), nullptr, diags.sink());
    ASSERT_TRUE(stale);
    tracked(stale.value());
    EXPECT_EQ(stale.value()->bundleSource(), "source");
    auto bytecode = diags.messages("bytecode");
    ASSERT_EQ(bytecode.size(), 1u);
    EXPECT_EQ(bytecode[0].rfind("validator-bundle.js: falling back to source \u2014 ", 0), 0u) << bytecode[0];
    // The reason is appended to the message, which must still fit on one line.
    EXPECT_EQ(bytecode[0].find('\n'), std::string::npos);
}

TEST_F(TrustedValidatorBuild, ScriptFailuresFailTheBuildOrTheCall) {
    // A bundle that throws, and one whose create throws: the build fails with the script's error.
    for (const std::string& bundle : {BundleStamp::glue().line() + "\nthrow new Error('broken bundle');",
                                      standInBundle("V.create = () => { throw new Error('no create'); };")}) {
        auto made = TrustedValidator::create("light", resourcesWith(bundle), nullptr, diags.sink());
        ASSERT_FALSE(made);
        ASSERT_TRUE(std::holds_alternative<QuickJSError>(made.error()));
    }
    // A missing method: each call reports the global and reads as its empty answer.
    auto v = make("delete V.validateListen; V._processOps = () => 0;");
    ASSERT_TRUE(v);
    diags.clear();
    EXPECT_EQ(v->validateListen("[]"), "[]");
    EXPECT_EQ(v->processOps("[]"), "[]");  // a number reads as ""
    auto errors = diags.messages("validator-error");
    // One error from two calls: the missing method is a failure, while the answer of the wrong
    // type is quietly read as empty.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("__v_validateListen: ", 0), 0u) << errors[0];
}

TEST_F(TrustedValidatorBuild, RunawayScriptCallsAreInterrupted) {
    auto v = make("V._validateListen = () => { for (;;) {} }; V._validateQuery = () => { throw new TypeError('bad'); };");
    ASSERT_TRUE(v);
    diags.clear();
    // Short for the calls only: loading the bundle on a loaded machine may take longer.
    SettingsScope settings(TrustedValidator::Settings{0.05});
    // The endless loop ends by interruption and the next call by an exception. Both take the same
    // way out: the empty answer of that operation and one error that starts with the global's
    // name.
    EXPECT_EQ(v->validateListen("[\"click\"]"), "[]");
    EXPECT_EQ(v->validateQuery("{}"), std::nullopt);
    // The context still serves later calls.
    EXPECT_EQ(v->processOps("[1]"), "[1]");
    auto errors = diags.messages("validator-error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("__v_validateListen: ", 0), 0u);
    EXPECT_EQ(errors[1].rfind("__v_validateQuery: ", 0), 0u);
}

class TrustedValidatorScript : public test::TrustedValidatorFixture {};

TEST_F(TrustedValidatorScript, DiagnosticsCountAndTheFirstLimitStops) {
    // Spreads each inner array into the arguments of __diag, so the test chooses how many it gets.
    // The empty array calls it with none.
    auto v = make(R"(V._validateListen = (j) => { for (const d of JSON.parse(j)) __diag(...d); return "[]"; };)");
    ASSERT_TRUE(v);
    diags.clear();
    v->validateListen(R"([[], ["limit", "A"], ["limit", "B"], ["note", "x"]])");
    auto all = diags.all();
    ASSERT_EQ(all.size(), 4u);
    // Missing arguments read as empty strings, and the call is still passed on and counted.
    EXPECT_EQ(all[0], std::make_pair(std::string(), std::string()));
    EXPECT_EQ(all[2], std::make_pair(std::string("limit"), std::string("B")));
    // Two limits were reported. The first one sets the reason and the later B does not replace it.
    EXPECT_EQ(v->stopped(), "A");
    // The counter is read on the validator's own thread, through sync. All four calls count,
    // including the one without arguments.
    EXPECT_EQ(v->thread()->sync([&] { return v->oracleDiagnostics(); }), 4);
    EXPECT_EQ(v->processOpsForRenderer(R"([{"op":"rm","id":5}])", {}, false), TrustedValidator::RenderBatch::none());
    // A reset clears the stop, not the count.
    v->reset("light");
    EXPECT_EQ(v->stopped(), std::nullopt);
    EXPECT_EQ(v->thread()->sync([&] { return v->oracleDiagnostics(); }), 4);
}

TEST_F(TrustedValidatorScript, NodeLookupReadsStrictDecimalIds) {
    // Passes the JSON array on as the arguments of __bwNode and wraps the tag it answers in a
    // one-element array. An empty tag then shows up as an array holding an empty string, not as an
    // empty answer, which would read as nullopt.
    auto v = make("V._validateQuery = (j) => '[' + JSON.stringify(__bwNode(...JSON.parse(j))) + ']';");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->validateQuery(R"(["12"])"), R"([""])");  // no native model yet
    v->useNativeModel(true);
    v->processOps(bootOps);
    v->processOps(R"([{"op":"el","id":12,"tag":"canvas"},{"op":"el","id":13,"tag":"script"}])");
    // A single leading plus and leading zeros are accepted. A leading space, trailing letters, two
    // signs, a missing argument and a number too large for 64 bits find nothing. Nor does 13,
    // although a script element was sent under that id, or 1, the parent that html is inserted
    // under.
    const std::pair<const char*, const char*> cases[] = {
        {R"(["12"])", "canvas"}, {R"(["+12"])", "canvas"}, {R"(["012"])", "canvas"}, {R"([" 12"])", ""},
        {R"(["12a"])", ""},      {R"([])", ""},            {R"(["+-12"])", ""},      {R"(["-12"])", ""},
        {R"(["13"])", ""},       {R"(["4"])", "body"},     {R"(["1"])", ""},         {R"(["99999999999999999999"])", ""},
    };
    for (auto [argument, tag] : cases)
        EXPECT_EQ(v->validateQuery(argument), "[\"" + std::string(tag) + "\"]") << argument;
}

TEST_F(TrustedValidatorScript, OracleAnswersFollowThePlusRule) {
    // The overrides return their argument unchanged, so each row below decides exactly what the
    // script answers.
    auto v = make("V._cssProp = (n, v) => v; V._cssValue = (v) => v; V._canvasCmds = () => '';");
    ASSERT_TRUE(v);
    // One leading plus means accepted, and what follows it is the value: two pluses give one. A
    // lone plus accepts with an empty value, which must stay distinct from the refusal that any
    // answer without the plus gives.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"+", ""}, {"+red", "red"}, {"++", "+"}, {"", std::nullopt}, {"red", std::nullopt}, {" +red", std::nullopt}};
    for (const auto& c : cases) {
        // Named locals, because before C++20 a lambda cannot capture structured bindings.
        const char* answer = c.first;
        const auto& expected = c.second;
        // The oracle calls run on the validator's thread, hence the sync around each.
        EXPECT_EQ(v->thread()->sync([&] { return v->cssProp("color", answer); }), expected) << answer;
        EXPECT_EQ(v->thread()->sync([&] { return v->cssValue(answer, "rect[fill]"); }), expected) << answer;
    }
    EXPECT_EQ(v->thread()->sync([&] { return v->canvasCmds("[[\"c\",\"fill\"]]"); }), "[]");
}

TEST_F(TrustedValidatorScript, NodeCountTruncatesNumbersOnly) {
    // Cuts toward zero, so -2.5 gives -2 and not -3. Strings, NaN, infinity and numbers beyond the
    // integer range give 0, since converting such a double to int64_t would be undefined.
    const std::pair<const char*, int64_t> cases[] = {
        {"3.9", 3}, {"-2.5", -2}, {"'7'", 0}, {"NaN", 0}, {"Infinity", 0}, {"1e300", 0}, {"undefined", 0}};
    for (auto [answer, count] : cases) {
        auto v = make(std::string("V._nodeCount = () => ") + answer + ";");
        ASSERT_TRUE(v);
        diags.clear();
        EXPECT_EQ(v->nodeCount(), count) << answer;
        // An unusable answer is not reported as an error; it simply counts as 0.
        EXPECT_TRUE(diags.all().empty());
    }
}

class TrustedValidatorLifecycle : public test::TrustedValidatorFixture {};

TEST_F(TrustedValidatorLifecycle, OnlyTheOutermostMeteredCallIsCharged) {
    CountingClock clock;
    // Installed before the validator is made. Locals are destroyed in reverse order, so the
    // validator goes first and the clock outlives it.
    ScopedClock installed(clock);
    auto v = make();
    ASSERT_TRUE(v);
    v->validateListen("[]");
    EXPECT_EQ(clock.reads.load(), 0);  // no sink, no clock

    std::vector<double> charged;
    v->setCpuSink([&](double ms) { charged.push_back(ms); });
    v->processOpsCounted("[]");
    v->processOpsForRenderer("[1]", {}, false);
    v->setTheme("dark");  // not metered
    v->validateQuery("{}");
    // Three charges for four calls, as the theme change is not metered.
    ASSERT_EQ(charged.size(), 3u);
    // Exactly one step of the clock, in milliseconds. Had a metered call inside read the clock as
    // well, the outer difference would span three steps and come to 750.
    for (double ms : charged) EXPECT_DOUBLE_EQ(ms, 250);
    // Two reads for each charged call, one at its start and one at its end.
    EXPECT_EQ(clock.reads.load(), 6);
}

TEST_F(TrustedValidatorLifecycle, NativeSwitchAndPolicy) {
    auto v = make();
    ASSERT_TRUE(v);
    // The model is off to begin with, so asking for off changes nothing and the script is not
    // told.
    v->useNativeModel(false);
    EXPECT_EQ(countCallsOf(*v, "native"), 0);
    v->useNativeModel(true);
    v->useNativeModel(true);
    EXPECT_TRUE(v->usesNativeModel());
    // The second request found the model already on: the script hears of a change once, not of
    // every request.
    EXPECT_EQ(countCalls(*v, "native(1)"), 1);

    // Compat is the starting policy, so this too is no change and makes no script call.
    v->setPolicy(SandboxPolicy::compat);
    EXPECT_EQ(countCallsOf(*v, "setPolicy"), 0);
    diags.clear();
    // A real change while the native model runs. The script is told of the policy and of the
    // switch back to its own model, and the late change is reported as an error.
    v->setPolicy(SandboxPolicy::strict);
    EXPECT_FALSE(v->usesNativeModel());
    EXPECT_EQ(v->policy(), SandboxPolicy::strict);
    EXPECT_EQ(countCalls(*v, "setPolicy(strict)"), 1);
    EXPECT_EQ(countCalls(*v, "native(0)"), 1);
    EXPECT_EQ(diags.messages("validator-error"),
              std::vector<std::string>{"policy changed after the native model started"});

    // A reset goes back to compat without telling the script, keeps the build and the counters.
    v->useNativeModel(true);
    v->reset("light");
    EXPECT_FALSE(v->usesNativeModel());
    EXPECT_EQ(v->policy(), SandboxPolicy::compat);
    // The one call is the earlier change to strict. The log is a variable of the script, so
    // finding it intact also shows that reset kept the same script context.
    EXPECT_EQ(countCallsOf(*v, "setPolicy"), 1);
    EXPECT_EQ(v->bundleSource(), "source");
    // One create from the build and one from the reset.
    EXPECT_EQ(countCalls(*v, "create(light)"), 2);
}

TEST_F(TrustedValidatorLifecycle, TablesAreAskedOncePerPolicyAndBadOnesKeepTheModelOff) {
    auto first = make();
    auto second = make();
    // Starts both validators from an empty cache, so the first switch has to ask its script and
    // the second can use what was stored.
    TrustedValidator::clearTablesCache();
    first->useNativeModel(true);
    second->useNativeModel(true);
    // The sum is compared because it does not matter which of the two was asked.
    EXPECT_EQ(countCallsOf(*first, "tables") + countCallsOf(*second, "tables"), 1);

    // make clears the cache before building. Otherwise the good tables stored above would be used
    // and this override would not be reached.
    auto broken = make("V._tables = () => '{}';");
    diags.clear();
    broken->useNativeModel(true);
    // Unusable tables leave the model off, with one error and no exception.
    EXPECT_FALSE(broken->usesNativeModel());
    EXPECT_EQ(diags.messages("validator-error"), std::vector<std::string>{"native tables"});
}

TEST_F(TrustedValidatorLifecycle, NativeDiagnosticsAreCutAtTheirFirstNul) {
    auto v = make();
    v->useNativeModel(true);
    v->processOps(bootOps);
    diags.clear();
    // In a raw string the escape reaches the JSON parser as written, and the parser turns it into
    // a real NUL inside the href value.
    v->processOps(std::string(R"([{"op":"el","id":5,"tag":"div","attrs":{"href":"x\u0000y","src":"plain"}}])"));
    // The first message ends before the NUL and loses the y. The second has none and is kept
    // whole.
    EXPECT_EQ(diags.messages("url-blocked"), (std::vector<std::string>{"div[href]=x", "div[src]=plain"}));
}

TEST_F(TrustedValidatorLifecycle, ReleaseFromAnotherThreadWithWorkQueued) {
    auto v = make();
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    // Holds the validator's thread until the gate opens, so the work posted next stays queued.
    // Those three calls must not wait for the thread, or the test would hang here.
    v->perform([opened] { opened.wait(); });
    v->setPolicy(SandboxPolicy::strict);
    v->warmStylesheets({"p{}"});
    v->setNativeScrolling(true);
    std::weak_ptr<TrustedValidator> weak = v;
    // Taken before v is moved away, as the thread has to be watched after the validator is gone.
    auto thread = v->thread();
    // Moves the last strong reference into another thread and drops it there. The fixture keeps
    // the thread alive, not the validator.
    std::thread([moved = std::move(v)]() mutable { moved.reset(); }).join();
    // Expired while the gate is still shut: the queued blocks do not own the validator, so they
    // cannot delay its release.
    EXPECT_TRUE(weak.expired());
    gate.set_value();
    // Its own thread ends after the queued blocks, which found no validator.
    EXPECT_THROW(thread->sync([] { return 0; }), JSThread::Stopped);
}

TEST_F(TrustedValidatorLifecycle, EachResolverMakesItsOwnStandIns) {
    auto v = make();
    // Answers the same picture for any name, so whatever differs between the two rounds comes from
    // setting the resolver again.
    auto resolver = [](std::string_view) -> std::optional<std::string> {
        return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    };
    std::vector<std::string> prefixes;
    for (int i = 0; i < 2; ++i) {
        v->setAssetResolver(resolver);
        std::string out = v->processOps(R"([{"op":"attr","id":5,"name":"src","value":"icon:star"}])");
        EXPECT_NE(out.find("iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB"), std::string::npos) << out;  // restored
        std::string seen = v->rewriteMediaQuery("last");
        size_t at = seen.find("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAAC");
        ASSERT_NE(at, std::string::npos) << seen;
        // 145 characters are 129 that both rounds share and 16 that belong to one resolver.
        prefixes.push_back(seen.substr(at, 145));
    }
    EXPECT_EQ(prefixes[0].substr(0, 129), prefixes[1].substr(0, 129));
    EXPECT_NE(prefixes[0].substr(129), prefixes[1].substr(129));
    for (const auto& prefix : prefixes) EXPECT_EQ(prefix.substr(126, 3), "#bw");
}

class TrustedValidatorBatches : public test::TrustedValidatorFixture {};

TEST_F(TrustedValidatorBatches, ScriptAnswersBecomeRenderBatches) {
    // Two inputs get a special answer and the rest is echoed: [9] becomes an array that is not an
    // op, and [8] an empty array with a space in it.
    auto v = make(R"(V._processOps = (j) => j === "[9]" ? "[1]" : j === "[8]" ? "[ ]" : j;)");
    ASSERT_TRUE(v);
    const std::string el = R"([{"op":"el","id":5,"tag":"p","attrs":[["class","x"]]}])";
    auto typed = v->processOpsForRenderer(el, {}, true);
    ASSERT_EQ(typed.kind, Kind::ops);
    ASSERT_EQ(typed.ops.size(), 1u);
    EXPECT_EQ(typed.ops[0].kind, WidgetOp::Kind::element);
    EXPECT_EQ(v->processOpsForRenderer(el, {}, false), TrustedValidator::RenderBatch::text(el));
    // Typed ops were asked for, but the number 1 cannot be read as an op, so the answer is handed
    // on as text instead of being dropped.
    EXPECT_EQ(v->processOpsForRenderer("[9]", {}, true), TrustedValidator::RenderBatch::text("[1]"));
    // The empty array is recognised despite the space; a comparison with the plain two characters
    // would have passed it on as a batch.
    EXPECT_EQ(v->processOpsForRenderer("[8]", {}, true), TrustedValidator::RenderBatch::none());
    EXPECT_EQ(v->processOpsForRenderer("[]", {}, false), TrustedValidator::RenderBatch::none());
    auto counted = v->processOpsCounted(el);
    EXPECT_EQ(counted, (TrustedValidator::Counted{el, 0}));
}

TEST_F(TrustedValidatorBatches, NativeModelRefusesWhatItCannotRead) {
    auto v = make();
    diags.clear();
    BinaryOpsPayload payload{{0x42574F31, 1, 8, 5}, {}};
    // Binary batches have no path through the script, so without the native model they are refused
    // and reported.
    EXPECT_EQ(v->processBinary(payload, {}, true), TrustedValidator::RenderBatch::none());
    EXPECT_EQ(diags.messages("protocol-violation"), std::vector<std::string>{"binary ops without the native model"});

    v->useNativeModel(true);
    diags.clear();
    EXPECT_EQ(v->processOps("[{"), "[]");
    EXPECT_EQ(v->processOpsForRenderer("not json", {}, false), TrustedValidator::RenderBatch::none());
    // One report per call, from the text path and the renderer path alike.
    EXPECT_EQ(diags.messages("protocol-violation"),
              (std::vector<std::string>{"ops batch is not valid JSON", "ops batch is not valid JSON"}));
    diags.clear();
    EXPECT_EQ(v->processBinary(BinaryOpsPayload{{0x42574F31, 1, 13}, {}}, {}, true),
              TrustedValidator::RenderBatch::none());
    // The report names the last word of the payload, 13, as the opcode it could not read.
    EXPECT_EQ(diags.messages("protocol-violation"), std::vector<std::string>{"malformed binary ops batch (opcode(13))"});
    // Covers the whole test: no refused batch was offered to the script as a second chance.
    EXPECT_EQ(countCallsOf(*v, "processOps"), 0);
}

TEST_F(TrustedValidatorBatches, CanvasOnlyBatchesTakeTheTypedPath) {
    // One fillRect per batch: kind c, the name's string index, no ident, four numbers.
    auto batch = [] { return WidgetCanvasBatch({0, 0, -1, 4, 0, 1, 0, 2, 0, 3, 0, 4}, {"fillRect"}); };
    // The keys are what the bin fields below refer to, so op 7 draws batch 0 and op 8 draws batch
    // 1.
    StagedCanvasBatches staged{{0, batch()}, {1, batch()}};
    const std::string ops = R"([{"op":"canvas","id":7,"bin":0},{"op":"canvas","id":8,"bin":1}])";
    for (const char* isCanvas : {"true", "false"}) {
        auto v = make(std::string("V._isCanvas = () => ") + isCanvas + ";");
        auto result = v->processOpsForRenderer(ops, staged, true);
        // The staged batch is still readable after the call, and the same map is passed again
        // below.
        ASSERT_TRUE(CanvasWords::check(staged.at(0)));
        if (std::string(isCanvas) == "true") {
            ASSERT_EQ(result.kind, Kind::ops);
            ASSERT_EQ(result.ops.size(), 2u);
            EXPECT_EQ(result.ops[0].id, 7);
            EXPECT_EQ(result.ops[1].id, 8);
            // Counts batches of ops, not canvases: two canvas ops in one batch add 1.
            EXPECT_EQ(v->nativeCanvasBatches(), 1);
            EXPECT_EQ(countCallsOf(*v, "processOps"), 0);
        } else {
            // When the script says that the ids are not canvases, the batch takes the ordinary way
            // and is validated by the script as text.
            EXPECT_EQ(v->nativeCanvasBatches(), 0);
            EXPECT_EQ(countCallsOf(*v, "processOps"), 1);
        }
        // Untyped: validated as text, the placeholders written out.
        auto text = v->processOpsForRenderer(ops, staged, false);
        ASSERT_EQ(text.kind, Kind::json);
        EXPECT_EQ(text.json.find("\"bin\""), std::string::npos) << text.json;
    }
}

// Sizing a canvas or drawing complex text never skips the native model, whatever the policy: the
// pixel budget and the churn filter must see them.
TEST_F(TrustedValidatorBatches, CanvasBatchesThatResizeOrDrawComplexTextNeverTakeTheTypedPath) {
    // The first batch carries two sizes of 16384. The second draws string 1, Hebrew text, with the
    // pair 1, 1 marking a string argument by its index.
    const StagedCanvasBatches cases[] = {
        {{0, WidgetCanvasBatch({2, -1, 0, 2, 0, 16384, 0, 16384}, {})}},
        {{0, WidgetCanvasBatch({0, 0, 0, 3, 1, 1, 0, 0, 0, 0}, {"fillText", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"})}},
    };
    for (const SandboxPolicy policy : {SandboxPolicy::compat, SandboxPolicy::strict}) {
        for (const auto& staged : cases) {
            // The script confirms the canvas and typed ops are requested, so it is the content of
            // the batch that keeps it off the typed path.
            auto v = make("V._isCanvas = () => true;");
            v->setPolicy(policy);
            v->processOpsForRenderer(R"([{"op":"canvas","id":7,"bin":0}])", staged, true);
            EXPECT_EQ(v->nativeCanvasBatches(), 0) << (policy == SandboxPolicy::strict ? "strict" : "compat");
            EXPECT_EQ(countCallsOf(*v, "processOps"), 1) << (policy == SandboxPolicy::strict ? "strict" : "compat");
        }
    }
}

// A string is written out at every reference: 4,001 fillTexts of one 64 KiB text would build a
// quarter of a gigabyte of ops from 0.4 MB of canvas words. Refused before anything is built.
TEST_F(TrustedValidatorBatches, CanvasExpansionIsBoundedBeforeItIsBuilt) {
    auto batchOf = [](int commands, size_t textBytes) {
        std::vector<double> words;
        // Every command refers to the same two strings by index. The batch stays small however
        // often the text is drawn, and the growth happens when the ops are written out.
        for (int i = 0; i < commands; ++i) words.insert(words.end(), {0, 0, 0, 3, 1, 1, 0, 0, 0, 0});
        return WidgetCanvasBatch(std::move(words), {"fillText", std::string(textBytes, 'x')});
    };
    const std::string ops = R"([{"op":"canvas","id":7,"bin":0}])";
    auto v = make();
    // 4001 * 65536 is 262,209,536 bytes of text alone, far above the 8,388,608 allowed.
    EXPECT_EQ(v->processOpsForRenderer(ops, {{0, batchOf(4001, 65536)}}, false), TrustedValidator::RenderBatch::none());
    EXPECT_EQ(countCallsOf(*v, "processOps"), 0);
    EXPECT_EQ(diags.messages("limit"),
              std::vector<std::string>{"canvas: the batch would expand to more than 8388608 bytes of ops; refused"});
    // The same text drawn a few times expands as before.
    EXPECT_NE(v->processOpsForRenderer(ops, {{0, batchOf(4, 65536)}}, false), TrustedValidator::RenderBatch::none());
    EXPECT_EQ(countCallsOf(*v, "processOps"), 1);
}

class TrustedValidatorChecks : public test::TrustedValidatorFixture {};

TEST_F(TrustedValidatorChecks, EmptyAnswersReadAsDefaults) {
    // Names with an underscore replace the answer behind the logging wrapper; the last two replace
    // the method itself, so those calls are not logged.
    auto v = make("V._validateQuery = () => ''; V._validateListen = () => ''; V._setTheme = () => '';"
                  "V.validatePreventDefault = () => ''; V.rewriteMediaQuery = () => '';");
    // A query has no neutral JSON answer, so empty text becomes nullopt, whereas the list
    // operations below read it as an empty list.
    EXPECT_EQ(v->validateQuery("{\"q\":\"viewport\"}"), std::nullopt);
    EXPECT_EQ(v->validateListen("[\"click\"]"), "[]");
    EXPECT_EQ(v->validatePreventDefault("[\"click:*\"]"), "[]");
    // A failed rewrite matches nothing rather than everything.
    EXPECT_EQ(v->rewriteMediaQuery("(min-width: 1px)"), "not all");
    EXPECT_EQ(v->setTheme("dark"), "[]");
}

TEST_F(TrustedValidatorChecks, AnimationBatchesOverTheLimitNeverReachTheScript) {
    // Answers the length the script sees, which JavaScript counts in UTF-16 units.
    auto v = make("V._validateAnim = (j) => String(j.length);");
    std::string over(TrustedValidator::maxAnimUnits + 1, ' ');
    EXPECT_EQ(v->validateAnim(over), "[]");
    EXPECT_EQ(countCallsOf(*v, "validateAnim"), 0);
    // One character fewer is exactly the limit, which is still allowed.
    over.pop_back();
    EXPECT_EQ(v->validateAnim(over), std::to_string(TrustedValidator::maxAnimUnits));
    // Over the limit in UTF-8 bytes but not in UTF-16 units.
    std::string wide;
    for (int i = 0; i < TrustedValidator::maxAnimUnits / 2; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(v->validateAnim(wide), std::to_string(TrustedValidator::maxAnimUnits / 2));
    // With the native model on, the batch is parsed before it is accepted. The run of spaces above
    // is not valid JSON either, yet it reached the script while the model was off.
    v->useNativeModel(true);
    diags.clear();
    EXPECT_EQ(v->validateAnim("[{]"), "[]");
    EXPECT_EQ(diags.messages("protocol-violation"), std::vector<std::string>{"anim batch is not valid JSON"});
}

TEST_F(TrustedValidatorChecks, NativeModelAnswersThemeCountAndStop) {
    auto v = make("V._setTheme = () => '[{\"op\":\"rm\",\"id\":9}]'; V._nodeCount = () => 77;");
    EXPECT_EQ(v->setTheme("dark"), R"([{"op":"rm","id":9}])");
    EXPECT_EQ(v->nodeCount(), 77);
    v->useNativeModel(true);
    // The script is still told of the theme, but its ops are dropped: the answer now comes from
    // the native model, which holds no stylesheet yet.
    EXPECT_EQ(v->setTheme("light"), "[]");
    EXPECT_EQ(countCalls(*v, "setTheme(light)"), 1);
    v->processOps(bootOps);
    v->processOps(R"([{"op":"el","id":5,"tag":"style"},{"op":"ins","id":5,"parent":3,"before":null},)"
                  R"({"op":"text","id":6,"data":"p{color:red}"},{"op":"ins","id":6,"parent":5,"before":null}])");
    // The model now holds a style element under head with one text node, so a theme change sends
    // that sheet again as a css op for id 5.
    EXPECT_EQ(v->setTheme("dark"), R"([{"op":"css","id":5,"text":"p{color:red}"}])");
    int before = countCallsOf(*v, "nodeCount");
    EXPECT_EQ(v->nodeCount(), 6);  // the document and five nodes
    // The count came from the native model, without asking the script for its 77.
    EXPECT_EQ(countCallsOf(*v, "nodeCount"), before);
}

TEST_F(TrustedValidatorChecks, StopPrefersTheNativeReason) {
    const std::string overrides = R"(V._validateListen = () => { __diag("limit", "script says stop"); return "[]"; };)";
    auto scriptOnly = make(overrides);
    scriptOnly->validateListen("[]");
    EXPECT_EQ(scriptOnly->stopped(), "script says stop");

    auto v = make(overrides);
    v->useNativeModel(true);
    std::string many = "[";
    // One op more than the 10000 allowed. The condition leaves out the comma before the first op,
    // which would make the batch invalid JSON.
    for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + R"({"op":"rm","id":2})";
    v->processOps(many + "]");
    v->validateListen("[]");
    // The native reason stands even after a listen call whose script has a reason of its own to
    // report.
    EXPECT_EQ(v->stopped(), "Ops limit exceeded: 10001 operations in one batch (max 10000)");
}

TEST_F(TrustedValidatorChecks, WarmingSendsOneListOrNothing) {
    auto v = make();
    v->warmStylesheets({});
    v->markLoaded();  // waits for what was posted before
    EXPECT_EQ(countCallsOf(*v, "warmStylesheets"), 0);
    v->warmStylesheets({"p{color:red}", "a\"b"});
    v->markLoaded();
    // Both sheets travel in a single call as one JSON array, so the quote inside the second has to
    // arrive escaped.
    EXPECT_EQ(countCalls(*v, R"(warmStylesheets(["p{color:red}","a\"b"]))"), 1);
}

}  // namespace
}  // namespace bw
