// Real widgets booted on the built sandbox bundle in the engine, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tests/engine/EngineTestSupport.h"

namespace bw::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

std::shared_ptr<const SandboxResources> builtResources() {
    static auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    return resources;
}

const char* counterWidget = R"(<span id="n">0</span><button id="b">+1</button>
<script>let n = 0; b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };</script>)";

class SandboxBundle : public ::testing::TestWithParam<QuickJSBackend> {
protected:
    BootedEngine boot(const std::string& html, std::set<std::string> features = {}) {
        SandboxConfig config = testConfig();
        config.features = std::move(features);
        return BootedEngine(std::move(config), GetParam(), builtResources(), html);
    }
    static std::string allOps(const BootedEngine& booted) {
        std::string out;
        for (const auto& text : booted.delegate->texts("ops")) out += text;
        return out;
    }
    static std::vector<std::string> logs(const BootedEngine& booted, const std::string& level) {
        return booted.delegate->logs(level);
    }
};

TEST_P(SandboxBundle, BootsFromItsBytecodeAndEmitsTheCounterWidget) {
    ASSERT_TRUE(builtResources()->sandboxBytecode().has_value());
    auto booted = boot(counterWidget);
    EXPECT_THAT(booted.delegate->diags("bytecode"), IsEmpty());
    EXPECT_THAT(booted.delegate->deaths(), IsEmpty());
    EXPECT_THAT(logs(booted, "error"), IsEmpty());
    std::string ops = allOps(booted);
    for (const char* op : {R"({"op":"el","id":2,"tag":"html"})", R"({"op":"el","id":4,"tag":"body"})",
                           R"({"op":"el","id":5,"tag":"span","attrs":{"id":"n"}})", R"({"op":"text","id":6,"data":"0"})",
                           R"({"op":"ins","id":5,"parent":4,"before":null})", R"({"op":"ins","id":2,"parent":1,"before":null})"})
        EXPECT_THAT(ops, HasSubstr(op));
    EXPECT_THAT(booted.delegate->texts("listen"), Contains(R"(["click"])"));
    EXPECT_THAT(booted.delegate->texts("loaded"), SizeIs(1));
}

TEST_P(SandboxBundle, ATrustedClickChangesTheTextByADataOp) {
    auto booted = boot(counterWidget);
    booted.delegate->clear();
    booted.engine->activationEvent(R"({"type":"click","target":7,"detail":1})", 1);
    booted.engine->activationEvent(R"({"type":"click","target":8,"detail":1})", 2);
    settle(*booted.engine);
    EXPECT_THAT(booted.delegate->texts("ops"), ::testing::ElementsAre(R"([{"op":"data","id":6,"data":"1"}])",
                                                                      R"([{"op":"data","id":6,"data":"2"}])"));
}

// A select reads as its marked option, is set by value (the page is told the value) and follows
// the choice the page reports with a change event.
TEST_P(SandboxBundle, SelectValueFollowsTheWidgetAndThePage) {
    auto booted = boot(R"(<select id="s"><option>Monday</option><option selected>Tuesday</option><option value="fri">Friday</option></select>
<script>console.log(s.value); s.value = "fri"; console.log(s.value); s.onchange = () => console.log(s.value);</script>)");
    EXPECT_THAT(allOps(booted), HasSubstr(R"({"op":"prop","id":5,"name":"value","value":"fri"})"));
    booted.engine->event(R"({"type":"change","target":5,"value":"Monday","selectedIndex":0})");
    settle(*booted.engine);
    EXPECT_THAT(logs(booted, "log"), ::testing::ElementsAre("Tuesday", "fri", "Monday"));
    EXPECT_THAT(logs(booted, "error"), IsEmpty());
}

TEST_P(SandboxBundle, TimersFramesAndMicrotasksFire) {
    auto booted = boot(R"(<script>
setTimeout((a) => console.log("timer " + a), 0, "arg");
queueMicrotask(() => console.log("microtask"));
requestAnimationFrame((t) => console.log("frame " + typeof t + " " + (t <= performance.now())));
</script>)");
    EXPECT_TRUE(booted.delegate->waitUntil([&] { return !booted.delegate->texts("frameRequest").empty(); }));
    booted.engine->frame(16.6);
    EXPECT_TRUE(booted.delegate->waitUntil([&] {
        auto l = booted.delegate->logs("log");
        return std::find(l.begin(), l.end(), "timer arg") != l.end() &&
               std::find(l.begin(), l.end(), "frame number true") != l.end();
    }));
    EXPECT_THAT(logs(booted, "log"), Contains("microtask"));
}

// Reaching the timer cap refuses new timers only while the cap is full: fired timers give their
// slots back, and a chain that re-arms itself later runs to its end.
TEST_P(SandboxBundle, FiredTimersGiveTheirSlotsBack) {
    auto booted = boot(R"(<button id="b">go</button><script>
let done = 0;
for (let i = 0; i < 80; i++) setTimeout(() => { if (++done === 64) console.log("all fired"); }, 0);
let fired = 0;
b.onclick = () => setTimeout(function tick() {
  fired++;
  if (fired < 5) setTimeout(tick, 1); else console.log("chain done " + fired);
}, 1);
</script>)");
    EXPECT_THAT(logs(booted, "warn"), Contains(HasSubstr("timers are pending")));
    ASSERT_TRUE(booted.delegate->waitUntil([&] { return !logs(booted, "log").empty(); }));
    booted.engine->activationEvent(R"({"type":"click","target":5,"detail":1})", 1);
    EXPECT_TRUE(booted.delegate->waitUntil([&] { return logs(booted, "log").size() == 2; }))
        << "the chain never ran to its end";
    EXPECT_THAT(logs(booted, "log"), ::testing::ElementsAre("all fired", "chain done 5"));
}

// A microtask that queues itself is one endless run: the task's CPU deadline ends the widget, with
// nothing logged on the way.
TEST_P(SandboxBundle, AMicrotaskLoopMeetsTheCpuDeadline) {
    const char* const scripts[] = {
        "queueMicrotask(function again() { queueMicrotask(again); });",
        "function f() { Promise.resolve().then(f); } f(); (async () => { for (;;) await 0; })();",
    };
    // The deadline lands in a job or in the end-of-tick pass between two rounds of jobs.
    const auto cpuDeath = [](const char* context) {
        return "CPU limit exceeded: more than 100 ms of continuous execution (" + std::string(context) + ")";
    };
    for (const char* script : scripts) {
        SandboxConfig config = testConfig();
        config.cpuLimitMs = 100;
        BootedEngine booted(config, GetParam(), builtResources(), std::string("<script>") + script + "</script>");
        EXPECT_TRUE(
            booted.delegate->waitUntil([&] { return !booted.delegate->deaths().empty(); }, std::chrono::seconds(30)));
        EXPECT_THAT(booted.delegate->deaths(),
                    ::testing::ElementsAre(::testing::AnyOf(cpuDeath("promise job"), cpuDeath("endTick"))))
            << script;
        EXPECT_THAT(logs(booted, "error"), IsEmpty()) << script;
    }
}

// Callbacks whose allocations meet the memory limit, each in a path where the bundle catches the
// error and reports it as uncaught: the engine throws null when even the error object does not fit
// (small objects) and its out-of-memory error when it does (large arrays). Either way the widget dies
// of memory with nothing logged, not with an "Uncaught null" first.
TEST_P(SandboxBundle, RunningOutOfMemoryInACallbackIsTheMemoryDeathAlone) {
    const std::string fillSmall = "const local = []; for (;;) local.push({ n: 1 });";
    const std::string fillLarge = "const local = []; for (;;) local.push(new Array(10000).fill(1));";
    const struct {
        const char* path;
        std::string script;
        bool tap;
    } cases[] = {
        {"microtask", "queueMicrotask(function grow() { queueMicrotask(grow); " + fillSmall + " });", false},
        {"timer", "setTimeout(() => { " + fillSmall + " }, 0);", false},
        {"listener", "b.addEventListener('click', () => { " + fillSmall + " });", true},
        {"listener", "b.onclick = () => { " + fillLarge + " };", true},
    };
    // Filling 8 MB can outlast the usual 500 ms of CPU under ThreadSanitizer on a loaded machine; the
    // CPU limit is not what this tests.
    SandboxConfig config = testConfig();
    config.cpuLimitMs = 10000;
    for (const auto& c : cases) {
        BootedEngine booted(config, GetParam(), builtResources(),
                            "<button id=\"b\">go</button><script>" + c.script + "</script>");
        if (c.tap) booted.engine->activationEvent(R"({"type":"click","target":5,"detail":1})", 1);
        EXPECT_TRUE(
            booted.delegate->waitUntil([&] { return !booted.delegate->deaths().empty(); }, std::chrono::seconds(30)))
            << c.path;
        EXPECT_THAT(booted.delegate->deaths(), ::testing::ElementsAre("Memory limit exceeded (8 MB)")) << c.script;
        EXPECT_THAT(logs(booted, "error"), IsEmpty()) << c.script;
    }
}

// A throwing listener is logged as uncaught and the dispatch goes on, event after event; a widget
// that deletes or replaces globals neither reaches the host functions nor breaks the op path.
TEST_P(SandboxBundle, HostileWidgetsKeepTheBundleWorking) {
    auto booted = boot(R"(<p id="p">x</p><script>
console.log(typeof __host, typeof __hostOps, typeof __bwDispatch);
p.addEventListener("click", () => { throw new Error("boom"); });
p.addEventListener("click", () => { p.textContent = "y" + p.textContent; });
delete globalThis.JSON; delete globalThis.Reflect;
String.prototype.slice = null; Array.prototype.push = null; Array.prototype.splice = null;
Object.prototype.toJSON = function () { return "hijacked"; };
WeakMap.prototype.get = () => undefined;
Array.prototype[Symbol.iterator] = function () { throw new Error("no iteration"); };
Function.prototype.call = Function.prototype.apply = null;
</script>)");
    EXPECT_THAT(logs(booted, "log"), Contains("undefined undefined undefined"));
    booted.delegate->clear();
    booted.engine->activationEvent(R"({"type":"click","target":5,"detail":1})", 1);
    booted.engine->activationEvent(R"({"type":"click","target":5,"detail":1})", 2);
    settle(*booted.engine);
    auto errors = logs(booted, "error");
    ASSERT_THAT(errors, SizeIs(2));
    EXPECT_THAT(errors[0], ::testing::StartsWith("Uncaught Error: boom\n"));
    EXPECT_THAT(booted.delegate->texts("ops"), ::testing::ElementsAre(R"([{"op":"data","id":6,"data":"yx"}])",
                                                                      R"([{"op":"data","id":6,"data":"yyx"}])"));
    EXPECT_THAT(booted.delegate->deaths(), IsEmpty());
}

// Accessors a widget puts on Object.prototype, a toJSON on the prototypes and its own
// JSON.stringify reach neither the bundle's op records nor its storage commit, as JSON ops or as
// binary ops: no field goes missing, none is read from the widget's getters.
TEST_P(SandboxBundle, PrototypeAccessorsDoNotReachTheBundlesRecords) {
    const char* widget = R"js(<div id="root"></div><button id="b">go</button><script>
Object.prototype.toJSON = function () { return "hijacked"; };
Array.prototype.toJSON = function () { return "hijacked"; };
JSON.stringify = () => "hijacked";
for (const name of ["attrs", "ns", "important", "bin", "local", "src", "code"])
  Object.defineProperty(Object.prototype, name, {
    get() { return name === "attrs" ? { onclick: "forged()" } : "forged"; }, set(v) {}, configurable: true });
b.onclick = () => {
  const i = document.createElement("input");
  i.setAttribute("type", "text");
  const s = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  const p = document.createElement("p");
  root.appendChild(i); root.appendChild(s); root.appendChild(p);
  p.style.setProperty("color", "red", "important");
  localStorage.setItem("k", "v");
};
</script>)js";
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary ops" : "JSON ops");
        auto booted = boot(widget, binary ? std::set<std::string>{"binaryOps"} : std::set<std::string>{});
        booted.delegate->clear();
        booted.delegate->passThroughDefaults = true;
        booted.engine->activationEvent(R"({"type":"click","target":6,"detail":1})", 1);
        settle(*booted.engine);
        std::string ops = allOps(booted);
        for (const char* part : {R"("tag":"input","attrs":{"type":"text"})", R"("tag":"svg","ns":"svg")",
                                 R"("name":"color","value":"red","important":true)"})
            EXPECT_THAT(ops, HasSubstr(part));
        for (const char* forged : {"forged", "hijacked"}) EXPECT_THAT(ops, Not(HasSubstr(forged)));
        EXPECT_THAT(logs(booted, "error"), IsEmpty());
        ASSERT_THAT(booted.delegate->commits, SizeIs(1));
        ASSERT_TRUE(booted.delegate->commits[0].local.has_value());
        EXPECT_EQ(booted.delegate->commits[0].local->at("k"), "v");
    }
}

TEST_P(SandboxBundle, StorageIsCommittedAndTextsAreWellFormed) {
    auto booted = boot(R"(<script>
localStorage.setItem("k", "v\uD800");
console.log("lone \uDC00 surrogate");
try { localStorage.setItem("big", "x".repeat(5000)); } catch (e) { console.log(e.name); }
</script>)");
    ASSERT_THAT(booted.delegate->commits, SizeIs(1));
    ASSERT_TRUE(booted.delegate->commits[0].local.has_value());
    EXPECT_EQ(booted.delegate->commits[0].local->at("k"), "v\xEF\xBF\xBD");
    EXPECT_THAT(logs(booted, "log"), Contains("lone \xEF\xBF\xBD surrogate"));
    EXPECT_THAT(logs(booted, "log"), Contains("QuotaExceededError"));
    EXPECT_THAT(booted.delegate->diags("invalid-utf16"),
                ::testing::ElementsAre("the widget's text held lone surrogates; they were replaced with U+FFFD"))
        << "two repaired texts, one report";
}

// A box 110 px wide with 10 px borders under scale(2), as the page measures it: the client and offset
// sizes are the page's untransformed boxes; only the bounding rect is the transformed one.
TEST_P(SandboxBundle, ClientAndOffsetSizesAreThePagesBoxes) {
    auto recorder = std::make_shared<RecordingDelegate>();
    recorder->answerQuery = [](const std::string& query) {
        const auto is = [&](const char* kind) {
            return query.find(std::string("\"q\":\"") + kind + "\"") != std::string::npos;
        };
        if (is("rects")) return LayoutQueryAnswer{R"({"rects":[[0,0,260,80]]})", std::nullopt};
        if (is("box"))
            return LayoutQueryAnswer{
                R"({"offsetTop":0,"offsetLeft":0,"offsetWidth":130,"offsetHeight":40,"offsetParent":null})",
                std::nullopt};
        if (is("scroll"))
            return LayoutQueryAnswer{R"({"clientWidth":110,"clientHeight":20,"clientTop":10})", std::nullopt};
        return LayoutQueryAnswer{R"({"error":"unknown query"})", std::nullopt};
    };
    BootedEngine booted(recorder, testConfig(), GetParam(), builtResources(), R"(<div id="track"></div><script>
const r = track.getBoundingClientRect();
console.log(track.clientWidth, track.clientHeight, track.offsetWidth, track.offsetHeight, r.width, r.height);
</script>)");
    EXPECT_THAT(logs(booted, "log"), ::testing::ElementsAre("110 20 130 40 260 80"));
}

TEST_P(SandboxBundle, IntlAnswersThroughTheIntlService) {
    auto booted = boot(R"(<script>
console.log(new Intl.NumberFormat("en-US").format(1234.5), (0.25).toLocaleString("en-US", { style: "percent" }));
console.log(new Date(0).toLocaleDateString("en-US", { timeZone: "UTC" }), new Intl.PluralRules("en-US").select(1));
</script>)");
    EXPECT_THAT(logs(booted, "log"), ::testing::ElementsAre("1,234.5 25%", "1/1/1970 one"));
}

// The web utilities run in the engine itself (its built-ins differ from node's), and the network
// entry points fail with a pointer to the SDK.
TEST_P(SandboxBundle, WebUtilitiesWorkInTheEngine) {
    auto booted = boot(R"(<script>
const bytes = crypto.getRandomValues(new Uint8Array(16));
const u = new URL("../b?x=1#h", "https://example.org/a/c");
console.log(bytes.length, crypto.randomUUID().length, btoa("hi"), atob("aGk="), new TextDecoder().decode(new TextEncoder().encode("\u00e9")),
  u.href, u.searchParams.get("x"), structuredClone({ a: [1] }).a[0]);
fetch("https://example.org").catch((e) => console.log(e.message));
try { new XMLHttpRequest().open("GET", "/"); } catch (e) { console.log(e.message); }
</script>)");
    EXPECT_THAT(logs(booted, "log"),
                ::testing::ElementsAre("16 36 aGk= hi \xC3\xA9 https://example.org/b?x=1#h 1 1",
                                       "XMLHttpRequest is not available in widgets; use widget.request",
                                       "fetch is not available in widgets; use widget.request"));
}

// Drawing goes out as staged canvas words the engine's decoder accepts, one placeholder op each.
TEST_P(SandboxBundle, CanvasDrawingBecomesCanvasWords) {
    auto booted = boot(R"(<canvas id="c" width="20" height="10"></canvas><script>
const ctx = c.getContext("2d");
const g = ctx.createLinearGradient(0, 0, 20, 0);
g.addColorStop(0, "red");
ctx.fillStyle = g;
ctx.fillRect(0, 0, 20, 10);
ctx.font = "12px sans-serif";
ctx.fillText("hi", 2, 8);
</script>)",
                       {"canvasWords"});
    EXPECT_THAT(booted.delegate->texts("ops"), Contains(R"([{"op":"canvas","id":5,"bin":0}])"));
    std::vector<StagedCanvasBatches> staged;
    for (const auto& canvas : booted.delegate->canvasBatches)
        if (!canvas.empty()) staged.push_back(canvas);
    ASSERT_THAT(staged, SizeIs(1));
    ASSERT_TRUE(staged[0].contains(0));
    EXPECT_EQ(staged[0].at(0).commands().asArray()->size(), 7u);
}

// With binary ops the boot batch decodes with the landed reader into the same ops as JSON, and later
// batches go through the delegate's default decoder.
TEST_P(SandboxBundle, BinaryOpsDecodeWithTheReader) {
    auto booted = boot(counterWidget, {"binaryOps"});
    ASSERT_THAT(booted.delegate->binaryBatches, SizeIs(1));
    BinaryInternTable intern;
    auto decoded = BinaryOps::decode(booted.delegate->binaryBatches[0], intern, nullptr);
    ASSERT_TRUE(decoded.hasValue()) << decoded.error().text();
    std::string ops = BinaryOps::opsJSON(decoded->ops, {}, true);
    EXPECT_THAT(ops, HasSubstr(R"({"op":"text","id":6,"data":"0"})"));
    EXPECT_THAT(ops, HasSubstr(R"({"op":"ins","parent":1,"id":2,"before":null})"));
    booted.delegate->clear();
    booted.delegate->passThroughDefaults = true;
    booted.engine->activationEvent(R"({"type":"click","target":7,"detail":1})", 1);
    settle(*booted.engine);
    EXPECT_THAT(booted.delegate->texts("ops"), ::testing::ElementsAre(R"([{"op":"data","id":6,"data":"1"}])"));
}

// A morph through the engine keeps the counter's nodes and listener, changes only what differs,
// and answers true; without the feature it answers false and changes nothing.
TEST_P(SandboxBundle, MorphUpdatesTheDocumentInPlace) {
    for (bool enabled : {true, false}) {
        auto booted = boot(counterWidget, enabled ? std::set<std::string>{"morphUpdates"} : std::set<std::string>{});
        booted.delegate->clear();
        std::optional<bool> answer;
        booted.engine->morph(R"(<span id="n" class="big">0</span><button id="b">+1</button><p>new</p>
<script>let n = 0; b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };</script>)",
                             [&](bool done) { answer = done; });
        settle(*booted.engine);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, enabled);
        if (!enabled) {
            EXPECT_THAT(booted.delegate->texts("ops"), IsEmpty());
            continue;
        }
        std::string ops = allOps(booted);
        EXPECT_THAT(ops, HasSubstr(R"({"op":"attr","id":5,"name":"class","value":"big"})"));
        EXPECT_THAT(ops, HasSubstr(R"({"op":"ins","id":12,"parent":4,"before":9})"));
        EXPECT_THAT(ops, ::testing::Not(HasSubstr(R"("tag":"span")")));
        booted.delegate->clear();
        booted.engine->activationEvent(R"({"type":"click","target":7,"detail":1})", 1);
        settle(*booted.engine);
        EXPECT_THAT(booted.delegate->texts("ops"), ::testing::ElementsAre(R"([{"op":"data","id":6,"data":"1"}])"));
        EXPECT_THAT(logs(booted, "error"), IsEmpty());
    }
}

// Element.animate reaches the engine as one animation record, after the ops that made its target;
// a cancel sends the removal and rejects its promise.
TEST_P(SandboxBundle, AnimationsReachTheEngineAsRecords) {
    auto booted = boot(R"(<div id="d"></div><script>
const a = d.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 200, easing: "ease-out" });
a.finished.catch((e) => console.log(e.name));
d.onclick = () => d.getAnimations()[0].cancel();
</script>)");
    auto anims = booted.delegate->texts("anim");
    ASSERT_THAT(anims, SizeIs(1));
    EXPECT_THAT(anims[0], HasSubstr(R"([{"aid":1,"target":5,"keyframes":[{"offset":0,"easing":"linear","composite":null,"values":{"opacity":"0"}},)"));
    EXPECT_THAT(anims[0], HasSubstr(R"("timing":{"duration":200,"delay":0,"endDelay":0,"iterations":1,"iterationStart":0,"direction":"normal","fill":"none","easing":"ease-out"})"));
    EXPECT_THAT(anims[0], HasSubstr(R"("holdTime":null,"playbackRate":1}])"));
    booted.engine->activationEvent(R"({"type":"click","target":5,"detail":1})", 1);
    settle(*booted.engine);
    EXPECT_THAT(booted.delegate->texts("anim"), Contains(R"([{"aid":1,"remove":true}])"));
    EXPECT_THAT(logs(booted, "log"), Contains("AbortError"));
}

// Names used twice are interned; the table survives batches and starts over when it fills up by
// bytes (long non-ASCII names) or by entries. Every batch, read in order with one table, decodes to
// the names the widget set.
TEST_P(SandboxBundle, BinaryOpsInternNamesAcrossBatches) {
    SandboxConfig config = testConfig();
    config.features = {"binaryOps"};
    config.cpuLimitMs = 10000;  // about the names, not speed (sanitizer builds are slow)
    BootedEngine booted(std::move(config), GetParam(), builtResources(), R"(<div id="a"></div><div id="b"></div><script>
const wide = "\u4e00".repeat(250);
for (let i = 0; i < 1500; i++) { a.setAttribute("data-" + wide + i, "x"); a.removeAttribute("data-" + wide + i); }
</script><script>
for (let i = 0; i < 2100; i++) { b.setAttribute("n" + i, "1"); b.removeAttribute("n" + i); }
</script><script>
for (let i = 2100; i < 4200; i++) { b.setAttribute("n" + i, "1"); b.removeAttribute("n" + i); }
</script>)");
    EXPECT_THAT(booted.delegate->deaths(), IsEmpty());
    EXPECT_THAT(logs(booted, "error"), IsEmpty());
    ASSERT_THAT(booted.delegate->binaryBatches.size(), ::testing::Gt(10u));
    BinaryInternTable intern;
    std::string ops;
    int resets = 0;
    size_t mostEntries = 0;
    for (const auto& batch : booted.delegate->binaryBatches) {
        if (batch.words.size() > 2 && batch.words[2] == 12) ++resets;
        auto decoded = BinaryOps::decode(batch, intern, nullptr);
        ASSERT_TRUE(decoded.hasValue()) << decoded.error().text();
        ops += BinaryOps::opsJSON(decoded->ops, {}, true);
        mostEntries = std::max(mostEntries, intern.strings().size());
    }
    EXPECT_GE(resets, 3);  // the first batch, then once per full table
    EXPECT_EQ(mostEntries, 4096u);
    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "\xE4\xB8\x80";
    for (const std::string& expected : {R"({"op":"attr","id":5,"name":"data-)" + wide + R"(1499","value":"x"})",
                                        R"({"op":"rattr","id":5,"name":"data-)" + wide + R"(1499"})",
                                        std::string(R"({"op":"rattr","id":6,"name":"n0"})"),
                                        std::string(R"({"op":"attr","id":6,"name":"n4199","value":"1"})"),
                                        std::string(R"({"op":"rattr","id":6,"name":"n4199"})")})
        EXPECT_NE(ops.find(expected), std::string::npos) << expected.substr(0, 40);
}

// Ten thousand rows fit the default 8 MiB in the boxed engine: the bundle's bookkeeping per node
// stays small. The native engine's objects are twice as wide (64-bit pointers); it is held to 12 MiB,
// half of what the rows took before. The slice is widened beyond reach (the native engine under the
// address sanitizer takes about ten seconds): this is about memory, not speed.
TEST_P(SandboxBundle, TenThousandNodesFitTheDefaultMemory) {
    SandboxConfig config = testConfig();
    ASSERT_EQ(config.memoryLimitBytes, 8 << 20);
    if (GetParam() == QuickJSBackend::native) config.memoryLimitBytes = 12 << 20;
    config.cpuLimitMs = 120000;
    BootedEngine booted(std::move(config), GetParam(), builtResources(), R"(<div id="list"></div><script>
const list = document.getElementById("list");
for (let i = 0; i < 10000; i++) { const p = document.createElement("p"); p.className = "row"; p.textContent = "row " + i; list.appendChild(p); }
console.log(list.childNodes.length, list.lastChild.textContent);
</script>)");
    EXPECT_THAT(booted.delegate->deaths(), IsEmpty());
    EXPECT_THAT(logs(booted, "error"), IsEmpty());
    EXPECT_THAT(logs(booted, "log"), ::testing::ElementsAre("10000 row 9999"));
    std::string ops = allOps(booted);
    size_t rows = 0;
    for (size_t at = ops.find(R"("tag":"p","attrs":{"class":"row"})"); at != std::string::npos; at = ops.find(R"("tag":"p")", at + 1)) ++rows;
    EXPECT_EQ(rows, 10000u);
}

INSTANTIATE_TEST_SUITE_P(Backends, SandboxBundle, ::testing::ValuesIn(backendsOfThisBuild()), backendName);

}  // namespace
}  // namespace bw::test
