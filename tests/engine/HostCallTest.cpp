/*
 * Runs small scripts inside a booted sandbox engine and checks how the engine answers each host
 * function and what it reports outward. A script goes in through run(), which posts an event and
 * drains the engine's queue, so what the task reported can be read straight afterwards. Results
 * come back two ways: the script logs its own values with t.log, and the recording delegate keeps
 * what the engine passed on. Stats arrive later, so those cases poll with waitUntil. Most cases
 * use BootedEngine; the last wires its engine by hand to exercise the delegate's defaults.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "WidgetSandbox/engine/CpuBudget.h"

namespace bw::test {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The part before the first colon becomes the level and is cut to 64 characters; the rest becomes
// the text and is cut to 4000. So "a:b:c" arrives as level "a" with text "b:c", and a message
// without a colon is all level with an empty text.
TEST(HostCall, LogAndDiagSplitAtTheFirstColonAndCutWidgetTexts) {
    BootedEngine booted;
    booted.run(R"(
        t.host("log", "a:b:c");
        t.host("log", "abc");
        t.host("log", "L".repeat(100) + ":" + "m".repeat(5000));
        t.host("diag", "K".repeat(100) + ":" + "d".repeat(5000));
        t.host("diag", "nocolon");
        t.log(String(t.host()) + "," + String(t.host("unknown-kind", "x")));
    )");
    auto& d = *booted.delegate;
    EXPECT_THAT(d.logs("a"), ElementsAre("b:c"));
    EXPECT_THAT(d.logs("abc"), ElementsAre(""));
    EXPECT_THAT(d.logs(std::string(64, 'L')), ElementsAre(std::string(4000, 'm')));
    EXPECT_THAT(d.diags(std::string(64, 'K')), ElementsAre(std::string(4000, 'd')));
    EXPECT_THAT(d.diags("nocolon"), ElementsAre(""));
    // A call without arguments and a call with an unknown kind both return undefined instead of
    // throwing, so the script runs on to this log line.
    EXPECT_THAT(booted.results(), ElementsAre("undefined,undefined"));
}

TEST(HostCall, RandomClampsItsCountAndAnswersByteValues) {
    // 64 KiB of bytes as JSON is slow under the thread sanitizer; the CPU limit is not under test.
    SandboxConfig config = testConfig();
    config.cpuLimitMs = 60000;
    config.cpuQuotaMs = 60000;
    BootedEngine booted(config);
    booted.run(R"(
        for (const n of ["-5", "x", "", "0", "+3", "70000", "99999999999999999999"]) {
            const bytes = JSON.parse(t.host("random", n));
            t.log(n + "=" + bytes.length + (bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255) ? "" : "!"));
        }
    )");
    // Negative, non-numeric and empty counts give no bytes, and a leading plus sign is accepted.
    // 70000 is clamped to 65536, but a number too big for a 64-bit integer counts as unparsable
    // and gives 0, not the maximum. A "!" after a length would mean that some element was not an
    // integer from 0 to 255.
    EXPECT_THAT(booted.results(), ElementsAre("-5=0", "x=0", "=0", "0=0", "+3=3", "70000=65536", "99999999999999999999=0"));
}

TEST(HostCall, NowIsOnATenthOfAMillisecondGrid) {
    // Declared before the engine, so the manual clock is installed when the engine boots and stays
    // installed until the engine has been released.
    TestClock clock(1234.56789);
    BootedEngine booted;
    booted.run(R"(t.log(String(t.host("now"))))");
    clock->advance(0.00004);
    booted.run(R"(t.log(String(t.host("now"))))");
    // The time is rounded down, not to nearest: 1234.56789 s is 1234567.89 ms and gives 1234567.8.
    // Adding 0.04 ms makes 1234567.93, which falls on the next step. The trailing digits of the
    // second value are floating-point error, visible because the number is compared as text.
    EXPECT_THAT(booted.results(), ElementsAre("1234567.8", "1234567.9000000001"));
}

TEST(HostCall, PassThroughKindsReachTheDelegateUnchanged) {
    BootedEngine booted;
    booted.run(R"(t.host("listen", "[\"click\"]"); t.host("pd", "x:y"); t.host("anim", "[{}]");)");
    auto& d = *booted.delegate;
    EXPECT_THAT(d.texts("listen"), ElementsAre("[\"click\"]"));
    // Unlike log and diag, this text is not split at its colon.
    EXPECT_THAT(d.texts("pd"), ElementsAre("x:y"));
    EXPECT_THAT(d.texts("anim"), ElementsAre("[{}]"));
}

TEST(HostCall, IntlIsServedByTheIntlService) {
    BootedEngine booted;
    booted.run(R"(t.log(t.host("intl", JSON.stringify({kind: "upper", value: "abc"}))); t.log(t.host("intl", "junk"));)");
    // Input that is not JSON is answered with an empty string, not an exception.
    EXPECT_THAT(booted.results(), ElementsAre("ABC", ""));
}

TEST(HostCall, StatCopiesCountersAndIgnoresNumbersThatAreNotIntegers) {
    BootedEngine booted;
    auto& d = *booted.delegate;
    // Charging one more millisecond makes the engine report again, and waiting for the new running
    // total ensures that the returned stats are later than the script's last stat call. The
    // charges add up, so callers must pass 1, 2, 3 in that order.
    auto lastStats = [&](double totalValidatorMs) {
        booted.engine->chargeValidator(1);  // one more report, within 0.2 s
        EXPECT_TRUE(d.waitUntil([&] { return !d.stats.empty() && d.stats.back().validatorMs == totalValidatorMs; }));
        return d.stats.back();
    };
    booted.run(R"(t.host("stat", JSON.stringify({cacheHits: 5, missed: 2.9})))");
    SandboxStats first = lastStats(1);
    EXPECT_EQ(first.queryCacheHits, 5);
    // A fraction is truncated: 2.9 is stored as 2.
    EXPECT_EQ(first.missedMutations, 2);
    booted.run(R"(t.host("stat", '[1]'); t.host("stat", "nope"))");
    // An array or text that is not JSON leaves the earlier counters standing.
    EXPECT_EQ(lastStats(2).queryCacheHits, 5);
    booted.run(R"(t.host("stat", '{"cacheHits": 1e300, "missed": "3"}'))");
    SandboxStats last = lastStats(3);
    // Inside a valid object, a value out of integer range or of the wrong type is stored as 0,
    // replacing the earlier 5 and 2.
    EXPECT_EQ(last.queryCacheHits, 0);
    EXPECT_EQ(last.missedMutations, 0);
}

TEST(HostCall, RafRequestsAFrameOnlyWhileVisible) {
    BootedEngine booted;
    booted.run(R"(t.host("raf"))");
    EXPECT_THAT(booted.delegate->texts("frameRequest"), SizeIs(1));
    booted.engine->setVisible(false);
    booted.run(R"(t.host("raf"); t.host("raf"))");
    EXPECT_THAT(booted.delegate->texts("frameRequest"), SizeIs(1));
    booted.engine->setVisible(true);
    settle(*booted.engine);
    // The two requests made while hidden were held back and merged, so becoming visible adds one
    // frame request to the first, not two.
    EXPECT_THAT(booted.delegate->texts("frameRequest"), SizeIs(2));
}

TEST(HostCall, LayoutQueriesCountAgainstTheTaskAndKeepTheirBinaryPartOnce) {
    BootedEngine booted;
    booted.delegate->answerQuery = [](const std::string& query) {
        if (query == "bin") return LayoutQueryAnswer{"{\"b\":1}", std::vector<uint8_t>{7, 8}};
        return LayoutQueryAnswer{"{\"q\":\"" + query + "\"}", std::nullopt};
    };
    booted.run(R"(
        t.log(String(t.hostBinary()));
        t.log(t.host("query", "bin"));
        const buffer = t.hostBinary();
        t.log(Array.from(new Uint8Array(buffer)).join() + "," + String(t.hostBinary()));
        t.host("query", "bin");
        t.host("query", "plain");
        t.log(String(t.hostBinary()));
    )");
    // The binary part is null before any query, and reading it takes it, so a second read gives
    // null. The second "bin" answer is never read; the "plain" query after it has no binary part
    // and clears the leftover, hence the last null.
    EXPECT_THAT(booted.results(), ElementsAre("null", "{\"b\":1}", "7,8,null", "null"));
    EXPECT_TRUE(booted.delegate->deaths().empty());
}

TEST(HostCall, TheQueryOverTheLimitIsAnsweredThenTheEngineDies) {
    BootedEngine booted;
    // The limit is 128 queries per task, and the 129th is still answered before the engine is
    // condemned. The catch absorbs whatever the late call throws, and the endless loop keeps the
    // task from finishing normally before it is stopped.
    booted.run(R"(
        let answer;
        for (let i = 0; i < 129; i++) answer = t.host("query", "q");
        t.log(answer);
        try { t.log(t.host("query", "late")); } catch (e) {}
        for (;;) {}
    )");
    // The late query never reaches the delegate, so the count stays at 129.
    EXPECT_THAT(booted.delegate->texts("query"), SizeIs(129));
    ASSERT_THAT(booted.results(), SizeIs(::testing::Ge(1u)));
    EXPECT_EQ(booted.results()[0], "{}");
    EXPECT_THAT(booted.delegate->deaths(), ElementsAre(CpuBudget::queryLimitReason("count", "event") + " (event)"));
}

TEST(HostCall, QueryWaitingDoesNotCountTowardsTheWallClockDeadline) {
    TestClock clock;
    BootedEngine booted(std::make_shared<RecordingDelegate>(), testConfig(), QuickJSBackend::native, fixtureResources(),
                        "<p>hi</p>", elapseBuiltIn(*clock));
    // Advancing the clock inside the delegate stands for a slow host; elapse advances it from the
    // script, which is charged to the task.
    booted.delegate->answerQuery = [&](const std::string&) {
        clock->advance(0.9);
        return LayoutQueryAnswer{"{}", std::nullopt};
    };
    // 5.4 s pass in the task, 0.9 s of them waiting for the host: within the 5 s wall-clock deadline.
    booted.run(
        R"(t.host("query", "q"); t.log("work"); elapse(4.5); let s = 0; for (let i = 0; i < 300000; i++) s += i;
           t.log("done"))");
    EXPECT_THAT(booted.results(), ElementsAre("work", "done"));
    // Without the host's 0.9 s the task has used 4.5 s of its 5 s.
    EXPECT_TRUE(booted.delegate->deaths().empty());
    // 5.5 s: past the deadline, yet within the watchdog's hang margin, so the engine's own check reports it.
    booted.run(R"(elapse(4.5); elapse(1.0); for (let i = 0; i < 300000; i++) {})");
    EXPECT_THAT(booted.delegate->deaths(),
                ElementsAre("CPU limit exceeded: more than 500 ms of continuous execution (event)"));
}

TEST(HostCall, StorageCommitsAreCheckedAndRejectionsCapped) {
    BootedEngine booted;
    booted.run(R"(
        t.host("storage", JSON.stringify({local: {a: "1"}}));
        t.host("storage", JSON.stringify({}));
        t.host("storage", "x".repeat(98369));
        for (let i = 0; i < 30; i++) t.host("storage", "[1]");
    )");
    // The empty object is rejected as well: its message comes first, ahead of the oversized
    // commit. With the 30 arrays that makes 32 rejections, of which only 20 are reported.
    auto& d = *booted.delegate;
    ASSERT_THAT(d.commits, SizeIs(1));
    EXPECT_EQ(d.commits[0].local, (StringMap{{"a", "1"}}));
    auto rejected = d.diags("storage-rejected");
    ASSERT_THAT(rejected, SizeIs(20));
    EXPECT_EQ(rejected[0],
              "a storage commit that is not { local?, session? } objects of strings within 4096 bytes each; the "
              "client keeps the previous content");
    EXPECT_EQ(rejected[1], "commit of 98369 characters");

    // In preview mode storage is silent both ways: a valid commit is not delivered and a malformed
    // one is not reported.
    SandboxConfig preview = testConfig();
    preview.context.preview = true;
    BootedEngine previewed(preview);
    previewed.run(R"(t.host("storage", JSON.stringify({local: {a: "1"}})); t.host("storage", "[1]");)");
    EXPECT_THAT(previewed.delegate->commits, IsEmpty());
    EXPECT_THAT(previewed.delegate->diags("storage-rejected"), IsEmpty());
}

TEST(HostCall, OpsCarryTheStagedCanvasBatches) {
    SandboxConfig config = testConfig();
    config.features = {"canvasWords"};
    BootedEngine booted(config);
    // [0] over "" is an empty batch; {0,-1,0,0, 4,1} over "save" is one command.
    booted.run(R"(
        const empty = new Float64Array([0]), save = new Float64Array([0, -1, 0, 0, 4, 1]);
        for (const id of [2.5, -1, 64, NaN, Infinity]) t.hostCanvas(id, save, "save");
        t.hostCanvas(3, save, "bad");
        t.host("ops", '[{"op":"a"}]');
        t.hostCanvas(3, empty, "");
        t.hostCanvas(3, save, "save");
        t.host("ops", '[{"op":"b","k":{"op":1}}]');
        for (let id = 0; id < 64; id++) t.hostCanvas(id, empty, "");
        t.hostCanvas(5, save, "save");
        t.host("ops", "[]");
    )");
    auto& d = *booted.delegate;
    ASSERT_THAT(d.canvasBatches, SizeIs(3));
    // Ids that are not whole numbers from 0 to 63 stage nothing, and neither does a batch whose
    // words do not match its string, so the first ops call carries an empty map.
    EXPECT_THAT(d.canvasBatches[0], IsEmpty());
    ASSERT_THAT(d.canvasBatches[1], SizeIs(1));
    EXPECT_EQ(d.canvasBatches[1].at(3).strings(), (std::vector<std::string>{"save"}));
    ASSERT_THAT(d.canvasBatches[2], SizeIs(64));
    // All 64 ids were already staged when the save for id 5 arrived, so it was not taken and id 5
    // keeps its empty batch.
    EXPECT_TRUE(d.canvasBatches[2].at(5).strings().empty());
    settle(*booted.engine);
    booted.engine->chargeValidator(1);
    EXPECT_TRUE(d.waitUntil([&] { return !d.stats.empty() && d.stats.back().validatorMs == 1; }));
    // "op": is counted textually, nested ones too.
    EXPECT_EQ(d.stats.back().ops, 3);
}

TEST(HostCall, CountsCanvasCommandsInsideCmdsArraysOnly) {
    // Only the direct elements of an array count, so [1,2], {"a":[3]} and "s" make 3. The key is
    // matched as exact text: an escaped one inside a string or one with a space before the colon
    // is not found. Brackets and escaped quotes within strings do not end the array, and a
    // truncated array still counts what it holds.
    const struct {
        const char* json;
        int64_t commands;
    } cases[] = {
        {R"([{"cmds":[[1,2],{"a":[3]},"s"]}])", 3},
        {R"([{"cmds":[]}])", 0},
        {R"([{"t":"\"cmds\":[1,2]"}])", 0},
        {R"([{"cmds" : [1,2]}])", 0},
        {R"([{"cmds":[1, "a\"]", [2]]},{"cmds":[4]}])", 4},
        {R"([{"cmds":[1,2)", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalSandboxEngine::canvasCommandsInOpsJSON(c.json), c.commands) << c.json;
}

TEST(HostCall, BinaryBatchesAreSizeCheckedAndCopied) {
    SandboxConfig config = testConfig();
    config.features = {"binaryOps"};
    // Leaves room for the script's own arrays of 32 MiB.
    config.memoryLimitBytes = 256 << 20;
    // Faulting in a 32 MiB array's pages (and ThreadSanitizer's shadow of them) can take seconds on a loaded
    // machine; the limits are not what this case is about.
    config.cpuLimitMs = 10'000;
    BootedEngine booted(config);
    booted.run(R"(t.hostOps(new Int32Array(1), ""); t.hostOps(new Int32Array([0x42574F31, 5]), "xy");)");
    booted.run(R"(t.hostOps(new Int32Array(8388609), "");)");
    booted.run(R"(t.hostOps(new Int32Array(8388608), "");)");
    auto& d = *booted.delegate;
    EXPECT_THAT(d.deaths(), IsEmpty());
    // The one-word batch is refused with the same text as the one that is a word over the limit.
    // 8388608 words of 4 bytes are exactly 32 MiB and still pass. A refusal drops the batch but
    // does not end the engine.
    EXPECT_THAT(d.diags("protocol-violation"), ElementsAre("binary ops batch too large", "binary ops batch too large"));
    ASSERT_THAT(d.binaryBatches, SizeIs(2));
    EXPECT_EQ(d.binaryBatches[0].words, (std::vector<int32_t>{0x42574F31, 5}));
    EXPECT_EQ(d.binaryBatches[0].strings, (std::vector<uint8_t>{'x', 'y'}));
    EXPECT_EQ(d.binaryBatches[1].words.size(), 8388608u);
}

// A delegate that keeps every default but records ops and diagnostics.
struct MinimalDelegate : QuietSandboxEngineDelegate {
    // These vectors have no lock: the engine's thread fills them, and the test reads them only
    // after settle.
    std::vector<std::string> ops;
    std::vector<std::string> diags;
    void engineOps(SandboxEngine&, const std::string& text) override { ops.push_back(text); }
    LayoutQueryAnswer engineQuery(SandboxEngine&, const std::string&) override { return {"{}", std::nullopt}; }
    void engineDiag(SandboxEngine&, const std::string& code, const std::string& detail) override {
        diags.push_back(code + ": " + detail);
    }
};

TEST(HostCall, DefaultDelegateDecodesBinaryBatchesAndSettlesRequestsUnsupported) {
    SandboxConfig config = testConfig();
    config.features = {"binaryOps"};
    auto engine = LocalSandboxEngine::create("<p/>", config, fixtureResources(), QuickJSBackend::native);
    auto delegate = std::make_shared<MinimalDelegate>();
    // Set before start so that the boot report is captured too.
    engine->setDelegate(delegate);
    engine->start();
    engine->event(jsEvent(R"(t.hostOps(new Int32Array([0x42574F31, 0]), ""); t.hostOps(new Int32Array([1, 1]), "");)"));
    settle(*engine);
    // engineBinaryOps is not overridden, so the default decodes the batch and hands it to
    // engineOps as JSON; a batch without operations becomes an empty array.
    EXPECT_THAT(delegate->ops, ElementsAre("[]"));
    ASSERT_THAT(delegate->diags, SizeIs(2));  // the boot report, then the refusal
    EXPECT_THAT(delegate->diags[1], ::testing::StartsWith("protocol-violation: malformed binary ops batch ("));

    std::vector<WidgetRequestOutcome> outcomes;
    delegate->engineRequest(*engine, WidgetRequest{"{}", false},
                            WidgetRequestCompletion([&](WidgetRequestOutcome o) { outcomes.push_back(o); }));
    WidgetRequestCompletion twice([&](WidgetRequestOutcome o) { outcomes.push_back(o); });
    delegate->engineWallet(*engine, WalletCall{}, twice);
    // The default engineWallet has already settled this completion, and only the first settlement
    // counts, so the failure is dropped and no third outcome appears.
    twice.settle(WidgetRequestOutcome{WidgetRequestFailure::failed});
    EXPECT_THAT(outcomes, ElementsAre(WidgetRequestOutcome::unsupported(), WidgetRequestOutcome::unsupported()));
}

}  // namespace
}  // namespace bw::test
