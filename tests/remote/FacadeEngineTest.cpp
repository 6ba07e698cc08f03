/*
 * Tests the engine that forwards to a peer by putting a recorder on each side of it. The test
 * plays the host by calling the engine, and plays the peer by calling the sink that the engine
 * attached to the channel. What crosses to the peer shows up as text entries in the channel, and
 * what the peer reports shows up, after the engine's own checks, in the owner. Work runs on the
 * engine's queue, so a test settles the engine before it reads either recorder.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "platform/ProcessSettings.h"
#include "remote/RemoteSandboxEngine.h"
#include "tests/remote/RemoteTestSupport.h"

namespace bw {
namespace {

using test::RecordingChannel;
using test::RecordingDelegate;

// Also records copy requests, which the shared recorder leaves out.
class Owner : public RecordingDelegate {
public:
    // The lock covers the push alone. Tests read copies without it, so they have to settle the
    // engine first.
    void engineCopyText(SandboxEngine&, const std::string& text) override {
        std::lock_guard lock(copyLock_);
        copies.push_back(text);
    }
    std::vector<std::string> copies;

private:
    std::mutex copyLock_;
};

// The engine is declared last and so is released first, while the channel and owner recorders are
// still held here.
struct Facade {
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<RemoteSandboxEngine> engine;

    // Passing false leaves the engine without a delegate, for events that come before any owner.
    // The features are those of the runtime; the ones a widget asks for go into the config given
    // to start.
    explicit Facade(bool withOwner = true, std::set<std::string> features = {}) {
        engine = RemoteSandboxEngine::create(channel, std::move(features), QuickJSBackend::native);
        if (withOwner) engine->setDelegate(owner);
    }
    // A test may have reset the engine to watch it expire, so null is a normal state here.
    ~Facade() {
        if (engine) test::settle(*engine);
    }
    // Several tests call this straight after construction without settling, so create must have
    // attached the sink by the time it returns.
    SandboxRemoteSink& sink() { return *channel->sink; }
    void settle() { test::settle(*engine); }
    // Settles after the start, so that whatever a test does next meets a widget that is already
    // running.
    void start(SandboxConfig config = test::testConfig()) {
        engine->start("<p>w</p>", std::move(config));
        settle();
    }
};

TEST(FacadeEngine, AttachesFirstAndForwardsInOrder) {
    Facade f;
    EXPECT_TRUE(f.engine->isRemote());
    // Two calls leave one "prewarm" entry in the list below, because a repeat is not forwarded.
    f.engine->prewarm();
    f.engine->prewarm();
    f.start();
    f.engine->event("e1");
    f.engine->setVisible(true);  // unchanged: not sent
    f.engine->setVisible(false);
    f.engine->pressEnded();
    f.engine->collectGarbage();
    f.settle();
    // The whole list is compared, so an extra, missing or reordered message fails. The attach has
    // to lead, since the peer has no sink to report to before it.
    EXPECT_EQ(f.channel->entries(), (std::vector<std::string>{"attach", "prewarm", "start <p>w</p>", "event e1",
                                                              "visible false", "release", "gc"}));
    // The facade has no memory figure to give for an engine that runs elsewhere, even after a
    // start.
    EXPECT_FALSE(f.engine->memoryUsage());
    EXPECT_TRUE(f.engine->isPrewarmed());
}

// The service's connection refuses text that is not UTF-8 and would end the engine process with
// every widget in it; the widget's HTML crosses repaired, as an engine in this process reads it.
TEST(FacadeEngine, HTMLThatIsNotUTF8CrossesRepairedWithADiagnostic) {
    Facade f;
    f.engine->start("<p>a\xFF\xC3</p>", test::testConfig());
    f.engine->start("<p>ok</p>", test::testConfig());
    f.settle();
    // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte sequence that the "<" after it doesn't
    // continue. Each of the two becomes one U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(f.channel->entries(),
              (std::vector<std::string>{"attach", "start <p>a\xEF\xBF\xBD\xEF\xBF\xBD</p>", "start <p>ok</p>"}));
    // Two starts but one diagnostic: the well-formed second document passes without a word.
    EXPECT_EQ(f.owner->diags("invalid-utf8"),
              std::vector<std::string>{
                  "the widget's HTML is not well-formed UTF-8; its ill-formed bytes were replaced with U+FFFD"});
}

// The first end wins. The second stop, the event and the lost link all come after "bye" and add
// neither a death nor a message.
TEST(FacadeEngine, StoppedTwiceDiesOnceAndForwardsNothingMore) {
    Facade f;
    f.start();
    f.engine->stop("bye");
    f.engine->stop("again");
    f.engine->event("late");
    f.sink().remoteDisconnected();
    f.settle();
    EXPECT_EQ(f.owner->deaths(), std::vector<std::string>{"bye"});
    // The recorder returns what follows the prefix, so the entry "stop bye" reads as "bye" here.
    EXPECT_EQ(f.channel->with("stop "), std::vector<std::string>{"bye"});
    EXPECT_EQ(f.channel->with("close").size(), 1u);
    EXPECT_TRUE(f.channel->with("event ").empty());
}

// The link goes while no delegate is set, so the engine has to keep the death and hand it over
// when setDelegate is called.
TEST(FacadeEngine, DeathWithoutOwnerReachesTheNextOwner) {
    Facade f(false);
    f.sink().remoteDisconnected();
    f.settle();
    f.engine->setDelegate(f.owner);
    f.settle();
    EXPECT_EQ(f.owner->deaths(), std::vector<std::string>{std::string(RemoteSandboxEngine::disconnectedReason)});
    EXPECT_TRUE(f.channel->with("stop ").empty());  // a death from the channel is not echoed back
    // The channel is closed on this side too, though it was the peer's end that went away.
    EXPECT_EQ(f.channel->with("close").size(), 1u);
    EXPECT_TRUE(f.engine->endedWithItsProcess());
}

// Only a lost link means the process ended under the widget: a death the service reports (the
// widget's own, a hang among them) and a stop keep their cause, also when the link goes after.
TEST(FacadeEngine, OnlyALostLinkIsAnEndWithTheProcess) {
    // Each row ends a running widget in its own way and says whether that counts as an end with
    // the process.
    struct Case {
        const char* name;
        std::function<void(Facade&)> end;
        bool withItsProcess;
    };
    const Case cases[] = {
        {"link lost", [](Facade& f) { f.sink().remoteDisconnected(); }, true},
        {"hang reported, then link lost",
         [](Facade& f) {
             f.sink().remoteDied("Engine hang: the script did not stop within 2 s after its deadline (event)");
             f.sink().remoteDisconnected();
         },
         false},
        {"stopped, then link lost",
         [](Facade& f) {
             f.engine->stop("bye");
             f.sink().remoteDisconnected();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Facade f;
        f.start();
        // A running widget must answer false, or the rows that expect false would prove nothing
        // about the end itself.
        EXPECT_FALSE(f.engine->endedWithItsProcess());
        c.end(f);
        f.settle();
        // The rows with two events still give one death, so the later lost link neither reports
        // again nor changes the cause.
        EXPECT_EQ(f.owner->deaths().size(), 1u);
        EXPECT_EQ(f.engine->endedWithItsProcess(), c.withItsProcess);
    }
}

// An owner that saw a task start must also see it complete, or it would count the task as running
// for good. The death falls in between, and the completion still comes through after it.
TEST(FacadeEngine, OpenTaskClosesAfterTheDeath) {
    Facade f;
    f.sink().remoteTaskStarted();
    f.sink().remoteDied(std::string(5000, 'r'));
    f.sink().remoteTaskCompleted();
    f.settle();
    std::vector<std::string> kinds;
    for (auto& e : f.owner->entries()) kinds.push_back(e.what);
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "died", "completed"}));
    // The reason of 5000 characters arrives cut to 4000; a long text from the peer shortens the
    // report but doesn't suppress it.
    EXPECT_EQ(f.owner->deaths()[0].size(), 4000u);
}

// Each bound is tried at its last allowed size and one byte above it. Text over the bound is
// dropped as a whole and reported as a protocol violation, not cut to fit.
TEST(FacadeEngine, TextsFromThePeerAreBounded) {
    struct Case {
        std::string name;
        std::function<void(SandboxRemoteSink&)> send;
        std::string reached;    // owner entry kind expected, or empty
        std::string violation;  // protocol-violation detail expected, or empty
    };
    const std::string mb(RemoteSandboxEngine::maxTextBytes, 'x');
    // The batch is nothing but spaces, so the row tests its length and not its content.
    const std::string opsAtLimit(RemoteSandboxEngine::maxOpsBytes, ' ');
    // An unknown anchor is quoted back in the diagnostic, cut to 16 characters:
    // "Top-and-a-long-tail" becomes "Top-and-a-long-t". A known one such as "bottom" must pass
    // without a violation.
    const Case cases[] = {
        {"ops at 32 MB", [&](auto& s) { s.remoteOps(opsAtLimit, {}); }, "ops", ""},
        {"ops over 32 MB", [&](auto& s) { s.remoteOps(opsAtLimit + " ", {}); }, "", "an ops batch over 32 MB"},
        {"listen at 1 MB", [&](auto& s) { s.remoteListen(mb); }, "listen", ""},
        {"listen over 1 MB", [&](auto& s) { s.remoteListen(mb + "x"); }, "", "listen over 1 MB"},
        {"preventDefault over 1 MB", [&](auto& s) { s.remotePreventDefault(mb + "x"); }, "", "preventDefault over 1 MB"},
        {"anim at 1 MB", [&](auto& s) { s.remoteAnim(mb); }, "anim", ""},
        {"anim over 1 MB", [&](auto& s) { s.remoteAnim(mb + "x"); }, "", "anim over 1 MB"},
        {"anchor bottom", [&](auto& s) { s.remoteResizeAnchor("bottom"); }, "", ""},
        {"anchor unknown", [&](auto& s) { s.remoteResizeAnchor("Top-and-a-long-tail"); }, "", "resize anchor Top-and-a-long-t"},
    };
    for (auto& c : cases) {
        Facade f;
        c.send(f.sink());
        f.settle();
        // An empty kind skips the look at the owner; such a row is judged by its violations alone.
        if (!c.reached.empty()) {
            EXPECT_EQ(f.owner->texts(c.reached).size(), 1u) << c.name;
        }
        auto violations = f.owner->diags("protocol-violation");
        EXPECT_EQ(violations, c.violation.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.violation})
            << c.name;
    }
}

// A query returns its answer to the caller directly, so this test doesn't settle before reading
// one. It follows the answers through the engine's life: running, stopped and destroyed.
TEST(FacadeEngine, QueriesAreBoundedAndAnsweredOnAnyThread) {
    Facade f;
    f.owner->answerQuery = [](const std::string& q) { return LayoutQueryAnswer{"{\"n\":" + std::to_string(q.size()) + "}", std::nullopt}; };
    // The owner answers with the length it received, which shows that the largest query arrives
    // uncut: 1048576 bytes.
    EXPECT_EQ(f.sink().remoteQuery(std::string(RemoteSandboxEngine::maxTextBytes, 'q')).json, "{\"n\":1048576}");
    // One byte more gets an error object as its answer. Had the owner been asked, the answer would
    // hold a number.
    EXPECT_EQ(f.sink().remoteQuery(std::string(RemoteSandboxEngine::maxTextBytes + 1, 'q')).json, R"({"error":"invalid query"})");
    // On the facade's own thread the answer comes inline.
    auto inline_ = f.engine->queue().sync([&] { return f.sink().remoteQuery("{}").json; });
    // Waiting for the queue from within the queue would block for good, so the call has to notice
    // where it runs. The 2 is the length of "{}".
    EXPECT_EQ(inline_, "{\"n\":2}");
    f.engine->stop("x");
    f.settle();
    EXPECT_EQ(f.sink().remoteQuery("{}").json, deadQueryAnswer);
    std::weak_ptr<SandboxEngine> weak = f.engine;
    auto channel = f.channel;
    f.engine.reset();
    // Queued work may hold the engine a little longer than the fixture does, so the test waits for
    // the expiry and doesn't assume it.
    ASSERT_TRUE(f.owner->waitUntil([&] { return weak.expired(); }));
    // The channel keeps the sink after the engine is gone, so a late query must get the dead
    // answer and not touch a destroyed engine.
    EXPECT_EQ(channel->sink->remoteQuery("{}").json, deadQueryAnswer);
    EXPECT_FALSE(channel->sink->remoteQuery("{}").binary);
}

// Levels are matched exactly: "warn" is kept, while "trace" and the upper-case "ERROR" both become
// "log". Messages and details are cut to 4000 characters and diagnostic codes to 64.
TEST(FacadeEngine, LogsAndDiagnosticsAreCut) {
    Facade f;
    f.sink().remoteLog("trace", std::string(5000, 'a'));
    f.sink().remoteLog("ERROR", "b");
    f.sink().remoteLog("warn", "c");
    f.sink().remoteDiag(std::string(100, 'k'), std::string(4500, 'd'));
    f.settle();
    auto entries = f.owner->entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].a, "log");
    EXPECT_EQ(entries[0].b.size(), 4000u);
    EXPECT_EQ(entries[1].a, "log");
    EXPECT_EQ(entries[2].a, "warn");
    EXPECT_EQ(entries[3].a, std::string(64, 'k'));
    EXPECT_EQ(entries[3].b.size(), 4000u);
}

TEST(FacadeEngine, DiagnosticsFromThePeerAreCappedPerEngine) {
    Facade f;
    // The count sent has to stay above the cap, or the cap would not be reached.
    for (int i = 0; i < 250; ++i) f.sink().remoteDiag("limit", std::to_string(i));
    f.settle();
    EXPECT_EQ(f.owner->diags("limit").size(), size_t(RemoteSandboxEngine::maxRemoteDiagnostics));
}

// A callback has to run exactly once whether the call is refused here or answered by the peer; the
// final list of four results would show a lost or a doubled one.
TEST(FacadeEngine, MorphAndEvaluateCompleteOnceWithTheirGuards) {
    Facade f(true, {"morphUpdates"});
    // These locals are declared after the facade and so are destroyed before its destructor
    // settles. The callbacks hold references to them and must all have run before the test
    // returns.
    std::vector<std::string> results;
    std::mutex lock;
    auto note = [&](std::string r) {
        std::lock_guard guard(lock);
        results.push_back(std::move(r));
    };
    f.engine->morph("<p/>", [&](bool ok) { note(ok ? "morph true" : "morph false"); });  // before start
    f.engine->evaluateTrusted("1", [&](auto r) { note(r ? *r : "none"); });
    f.settle();
    EXPECT_TRUE(f.channel->with("morph").empty());
    auto config = test::testConfig();
    config.features = {"morphUpdates"};
    f.start(config);
    // The peer answers with 7 characters more than allowed, and the caller gets the result cut to
    // the limit of 1048576.
    f.channel->onEvaluate = [](auto completion) { completion(std::string(RemoteSandboxEngine::maxTrustedResultCharacters + 7, 'v')); };
    f.engine->morph("<p/>", [&](bool ok) { note(ok ? "morph true" : "morph false"); });
    f.engine->evaluateTrusted("1", [&](auto r) { note(r ? std::to_string(r->size()) : "none"); });
    f.settle();
    // A completion may itself be queued by work that the first settle ran, so a second one is
    // needed before the results are read.
    f.settle();
    EXPECT_EQ(results, (std::vector<std::string>{"morph false", "none", "morph true", "1048576"}));
}

TEST(FacadeEngine, MorphNeedsTheFeatureOnBothSides) {
    Facade f;  // no runtime feature
    auto config = test::testConfig();
    config.features = {"morphUpdates"};
    f.start(config);
    // Empty until the callback runs, so the comparison with false also proves that the refusal was
    // reported.
    std::optional<bool> answer;
    f.engine->morph("<p/>", [&](bool ok) { answer = ok; });
    f.settle();
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(f.channel->with("morph").empty());
}

// A tap counts for 2000 ms inclusive and is used up by one privileged call. The row with two calls
// therefore copies once and is blocked once.
TEST(FacadeEngine, PrivilegedCallsNeedAFreshTapOnTheVisibleWidget) {
    test::TestClock clock(100);
    struct Case {
        std::string name;
        double tapAgeMs;  // negative: no tap
        int calls;
        int reached;
    };
    const Case cases[] = {
        {"no tap", -1, 1, 0}, {"tap 2000 ms before", 2000, 1, 1}, {"tap 2001 ms before", 2001, 1, 0}, {"one tap, two calls", 0, 2, 1},
    };
    for (auto& c : cases) {
        Facade f;
        f.start();
        if (c.tapAgeMs >= 0) {
            f.engine->activationEvent("{}", 1);
            // The tap has to be handled before the clock moves, or it would be stamped with the
            // later time and look fresh. The clock advances in seconds, hence the division by
            // 1000.
            f.settle();
            clock->advance(c.tapAgeMs / 1000);
        }
        for (int i = 0; i < c.calls; ++i) f.sink().remoteCopyText("hello");
        f.settle();
        EXPECT_EQ(int(f.owner->copies.size()), c.reached) << c.name;
        // Each refused call leaves one diagnostic, so two calls with one let through give 2 - 1 =
        // 1.
        EXPECT_EQ(int(f.owner->diags("activation-blocked").size()), c.calls - c.reached) << c.name;
    }
}

// The peer's own checks are not relied on. A method name of 65 characters and arguments that are
// not an array are both refused here, and the name is cut to 64 in the report.
TEST(FacadeEngine, BridgeCallsAreCheckedAgain) {
    Facade f;
    auto preview = test::testConfig();
    f.start();
    f.sink().remoteBridge(std::string(65, 'm'), "[]");
    f.sink().remoteBridge("ready", "{}");
    f.sink().remoteBridge("ready", "[]");
    f.settle();
    EXPECT_EQ(f.owner->diags("bridge-rejected"),
              (std::vector<std::string>{std::string(64, 'm') + ": rejected by the host (unknown method or malformed arguments)",
                                        "ready: rejected by the host (unknown method or malformed arguments)"}));
    EXPECT_EQ(f.owner->texts("bridge"), std::vector<std::string>{"ready []"});

    Facade p;
    preview.context.preview = true;
    p.start(preview);
    // With a tap in place, a missing activation can't be what holds back the link and the copy
    // below.
    p.engine->activationEvent("{}", 1);
    p.sink().remoteBridge("openLink", R"(["https://example.com/"])");
    p.sink().remoteBridge("ready", "[]");
    p.sink().remoteCopyText("x");
    p.settle();
    EXPECT_EQ(p.owner->texts("bridge"), std::vector<std::string>{"ready []"});
    // In a preview the link is dropped without a complaint about activation, while "ready" still
    // gets through.
    EXPECT_TRUE(p.owner->diags("activation-blocked").empty());
}

TEST(FacadeEngine, RequestsPassTheFacadesOwnGate) {
    struct Case {
        std::string name;
        bool canQuery;
        bool visible;
        bool tap;
        std::string data;
        std::string answer;
    };
    // A request that could not succeed at any time, for its data or for lack of the right, is
    // NOT_ALLOWED. One that fails for the moment, because the widget is hidden or untapped, is
    // RATE_LIMITED. Data may hold 1 to 64 bytes, so both the empty text and 65 bytes fail.
    const Case cases[] = {
        {"bad data", true, true, true, "", "answer 4|failure NOT_ALLOWED"},
        {"data over 64 bytes", true, true, true, std::string(65, 'd'), "answer 4|failure NOT_ALLOWED"},
        {"no query right", false, true, true, "d", "answer 4|failure NOT_ALLOWED"},
        {"hidden", true, false, true, "d", "answer 4|failure RATE_LIMITED"},
        {"no tap, no background", true, true, false, "d", "answer 4|failure RATE_LIMITED"},
        {"tapped: the owner answers", true, true, true, "d", "answer 4|unsupported"},
    };
    for (auto& c : cases) {
        Facade f;
        auto config = test::testConfig();
        config.context.canQuery = c.canQuery;
        f.start(config);
        // The tap comes before the hiding, so the hidden row has its tap and is refused for
        // visibility.
        if (c.tap) f.engine->activationEvent("{}", 1);
        if (!c.visible) f.engine->setVisible(false);
        f.settle();
        f.sink().remoteRequest(4, c.data, false);
        f.settle();
        f.settle();
        // The expected text is written as the channel records it; substr(7) drops "answer ", which
        // the recorder strips too. The 4 is the request's number, returned so that the peer can
        // match the answer.
        EXPECT_EQ(f.channel->with("answer "), std::vector<std::string>{c.answer.substr(7)}) << c.name;
    }
}

// Every commit ends in exactly one of two places, the owner's commits or a "storage-rejected"
// diagnostic. An empty object is valid JSON but is refused as well.
TEST(FacadeEngine, StorageCommitsAreCheckedAgain) {
    struct Case {
        std::string name;
        std::string commit;
        bool accepted;
    };
    const Case cases[] = {
        {"local area", R"({"local":{"k":"v"}})", true},
        {"empty", "{}", false},
        {"not JSON", "{", false},
        {"over the text bound", "{\"local\":{\"k\":\"" + std::string(RemoteSandboxEngine::maxStorageUnits, 'v') + "\"}}", false},
    };
    for (auto& c : cases) {
        Facade f;
        f.start();
        // In the last row the value alone fills the bound, and the braces and keys around it push
        // the text over.
        f.sink().remoteStorage(c.commit);
        f.settle();
        EXPECT_EQ(f.owner->commits.size(), c.accepted ? 1u : 0u) << c.name;
        EXPECT_EQ(f.owner->diags("storage-rejected").size(), c.accepted ? 0u : 1u) << c.name;
    }
}

TEST(FacadeEngine, MakeBuildsFacadesWhileAFactoryIsSet) {
    auto channel = std::make_shared<RecordingChannel>();
    std::shared_ptr<SandboxEngine> engine;
    {
        // The factory is in force for this block only. The engine made inside it must go on
        // working after the scope has ended, and the one made afterwards runs in this process.
        SettingsScope route(SandboxEngineRoute::Settings{
            RemoteSandboxEngine::factory([&](const std::set<std::string>&, QuickJSBackend) { return channel; })});
        engine = SandboxEngineRoute::make(nullptr, {"binaryOps"}, QuickJSBackend::native);
    }
    EXPECT_TRUE(engine->isRemote());
    // Read without settling: the attach is done before make returns.
    EXPECT_EQ(channel->entries(), std::vector<std::string>{"attach"});
    auto local = SandboxEngineRoute::make(test::fixtureResources(), {}, QuickJSBackend::native);
    EXPECT_FALSE(local->isRemote());
}

}  // namespace
}  // namespace bw
