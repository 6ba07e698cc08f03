/*
 * Drives real WebKitGTK views on a display and checks the renderer from its first message to its
 * end: transport, message intake, navigation, reuse, time-outs, process loss, page policy and
 * snapshots. In the usual path a renderer is made from a script bundle, loads its document and
 * becomes ready when the page posts its ready message; texts sent to the echo page then come back
 * to a Recorder. Loads and page answers arrive through the main loop, so the tests spin it and
 * wait for a condition. Renderers made with an environment share its views, documents and web
 * processes, while a null environment gives a renderer a configuration of its own.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "WidgetSandbox/hosting/renderer/RendererPage.h"
#include "platform/MainQueue.h"
#include "platform/TemporaryFolder.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

class WebView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
        // A new environment for each test keeps view and document counts, the grouping into web
        // processes and the rule-list outcome from carrying over to the next one.
        environment = RendererEnvironment::make();
    }

    std::shared_ptr<RendererWebView> makeReady(const std::string& bundle, Recorder& recorder,
                                               std::shared_ptr<RendererEnvironment> env) {
        auto renderer = RendererWebView::make(bundle, "light", env);
        // Attached before the load, so the recorder also gets the page's ready message. That is
        // why a test that sends one text afterwards waits for two messages.
        recorder.attach(*renderer);
        renderer->load();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return the renderer.
        EXPECT_TRUE(spinUntil([&] { return renderer->isReady(); })) << "page never posted ready";
        return renderer;
    }

    std::shared_ptr<RendererEnvironment> environment;
};

TEST_F(WebView, TextsReachThePageUnchangedOverBothTransports) {
    // After the plain one, each text holds something that quoting or encoding on the way into the
    // page could change: control characters, quotes, markup, multi-byte characters, or nothing at
    // all.
    const std::string texts[] = {
        "plain",
        "line\nfeed\rreturn\ttab",
        "quote \" backslash \\ apostrophe '",
        "</script><!-- <b>",
        "separators \xE2\x80\xA8 and \xE2\x80\xA9",
        "astral \xF0\x9F\x98\x80 and \x7F",
        "",
    };
    for (auto transport : {RendererWebView::Transport::evaluate, RendererWebView::Transport::callAsync}) {
        SettingsScope settings(RendererWebView::Settings{transport});
        Recorder recorder;
        auto renderer = makeReady(echoBundle, recorder, environment);
        // Drops the ready message, so that the echo at index i belongs to the text at index i.
        recorder.messages.clear();
        for (const std::string& text : texts) renderer->send(text);
        ASSERT_TRUE(spinUntil([&] { return recorder.messages.size() == std::size(texts); }));
        for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(recorder.messages[i], texts[i]);
        EXPECT_TRUE(recorder.diags.empty());
        renderer->destroy();
    }
}

TEST_F(WebView, MessagesWaitForAHandlerAndArriveInOrder) {
    const std::string bundle =
        "document.addEventListener('DOMContentLoaded', function () {\n"
        "  webkit.messageHandlers.bw.postMessage('{\"type\":\"ready\"}');\n"
        "  for (var i = 0; i < 3; i++) webkit.messageHandlers.bw.postMessage('m' + i);\n"
        "  webkit.messageHandlers.bw.postMessage(42);\n"
        "});\n";
    auto renderer = RendererWebView::make(bundle, "light", environment);
    renderer->load();
    // The wait is for the four strings. The number 42, which the page posts after them, is not
    // expected among the messages.
    ASSERT_TRUE(spinUntil([&] { return renderer->bufferedCount() == 4; }));
    std::vector<std::string> got;
    renderer->setOnMessage([&](const std::string& m) { got.push_back(m); });
    // Checked without spinning: setting the handler delivers what was waiting before the call
    // returns.
    EXPECT_EQ(got, (std::vector<std::string>{"{\"type\":\"ready\"}", "m0", "m1", "m2"}));
    // The list is declared after the renderer and so is destroyed first; the handler that writes
    // to it has to be gone by then.
    renderer->setOnMessage(nullptr);
    renderer->destroy();
}

TEST_F(WebView, IntakeDropsWhatDoesNotComeFromTheCurrentDocument) {
    auto renderer = RendererWebView::make(echoBundle, "light", environment);
    Recorder recorder;
    recorder.attach(*renderer);
    const std::string url = renderer->documentURL();
    struct Case {
        PageMessage message;
        bool delivered;
        bool makesReady;
    };
    // The first case is accepted, and the next five each change one thing in it: the flag, a query
    // on the URL, another document's URL, the case of the handler name, a missing body. The last
    // three are about ready: an extra key makes it an ordinary message that is delivered without
    // making the renderer ready, while spaces before the closing brace do no harm.
    const Case cases[] = {
        {{true, url, "bw", std::string("x")}, true, false},
        {{false, url, "bw", std::string("x")}, false, false},
        {{true, url + "?q", "bw", std::string("x")}, false, false},
        {{true, "bxwidget://w-00000000-0000-4000-8000-000000000000/", "bw", std::string("x")}, false, false},
        {{true, url, "bW", std::string("x")}, false, false},
        {{true, url, "bw", std::nullopt}, false, false},
        {{true, url, "bw", std::string("{\"type\":\"ready\",\"x\":1}")}, true, false},
        {{true, url, "bw", std::string("{\"type\":\"ready\"}")}, true, true},
        {{true, url, "bw", std::string("{\"type\":\"ready\"  }")}, true, true},
    };
    for (const Case& c : cases) {
        const bool wasReady = renderer->isReady();
        const std::size_t before = recorder.messages.size();
        // The messages are handed straight in and the page is never loaded, so nothing else can
        // change the counts.
        renderer->receiveScriptMessage(c.message);
        EXPECT_EQ(recorder.messages.size() - before, c.delivered ? 1u : 0u) << c.message.frameURL << " " << c.message.handlerName;
        // Once the eighth case has made the renderer ready, a later case can't show a change, so
        // readiness is checked up to that point.
        if (!wasReady) {
            EXPECT_EQ(renderer->isReady(), c.makesReady) << *c.message.body;
        }
    }
    EXPECT_TRUE(recorder.diags.empty());
    renderer->destroy();
    renderer->receiveScriptMessage({true, url, "bw", std::string("late")});
    // Four cases of the table are delivered; the message that comes after destroy adds nothing.
    EXPECT_EQ(recorder.messages.size(), 4u);
}

TEST_F(WebView, PageMessagesAreBoundedInSizeAndWhileWaiting) {
    auto renderer = RendererWebView::make(echoBundle, "light", environment);
    std::vector<std::pair<std::string, std::string>> diags;
    renderer->setOnDiag([&](const std::string& c, const std::string& d) { diags.emplace_back(c, d); });
    const std::string url = renderer->documentURL();
    // One byte over the limit: the message is not kept and a single diag reports it. With no
    // message handler set, an accepted message would show up in bufferedCount.
    renderer->receiveScriptMessage({true, url, "bw", std::string(RendererWebView::maxMessageBytes + 1, 'x')});
    EXPECT_EQ(renderer->bufferedCount(), 0u);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].first, "renderer");
    // A hundred more than may wait. The count stops at the limit, and the messages beyond it are
    // not delivered later either.
    for (std::size_t i = 0; i < RendererWebView::maxBufferedMessages + 100; ++i) {
        renderer->receiveScriptMessage({true, url, "bw", std::string("m")});
    }
    EXPECT_EQ(renderer->bufferedCount(), RendererWebView::maxBufferedMessages);
    std::size_t delivered = 0;
    renderer->setOnMessage([&](const std::string&) { ++delivered; });
    EXPECT_EQ(delivered, RendererWebView::maxBufferedMessages);
    // Exactly at the size limit, so it is accepted. The handler is set by now, and the message
    // reaches it directly although the buffer had been full before.
    renderer->receiveScriptMessage({true, url, "bw", std::string(RendererWebView::maxMessageBytes, 'y')});
    EXPECT_EQ(delivered, RendererWebView::maxBufferedMessages + 1);
    renderer->destroy();
}

TEST_F(WebView, NavigationsAfterTheDocumentAreRefusedAndThePageStays) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    Parking parking(renderer->view());
    // A property of the window is lost when the document is replaced, so reading the marker back
    // later shows that the same page is still there.
    evaluateNow(*renderer, "window.marker = 'still here'; 1");
    struct Case {
        std::string script;
        std::string detailPrefix;
    };
    // An empty prefix means that no report is demanded: the link to a fragment of the same
    // document just has to leave the page in place. The last URL is made long to test the length
    // limit on the reported detail.
    const Case cases[] = {
        {"location.reload()", "3 \xE2\x86\x92 " + renderer->documentURL()},
        {"location.href = 'bxwidget://w-00000000-0000-4000-8000-000000000000/'", "-1 \xE2\x86\x92 bxwidget://w-0000"},
        {"var a = document.createElement('a'); a.href = '" + renderer->documentURL() + "#x'; document.body.appendChild(a); a.click()", ""},
        {"location.href = 'about:blank'", "-1 \xE2\x86\x92 about:blank"},
        {"location.href = '" + renderer->documentURL() + "?" + std::string(200, 'q') + "'", "-1 \xE2\x86\x92 "},
    };
    for (const Case& c : cases) {
        recorder.diags.clear();
        // The added 1 gives the evaluation a simple result, whatever value the navigating script
        // has.
        evaluateNow(*renderer, c.script + "; 1");
        // Time for a navigation to take place, if it were allowed, and for its report to arrive.
        spinFor(0.2);
        EXPECT_EQ(evaluateNow(*renderer, "window.marker"), "still here") << c.script;
        if (!c.detailPrefix.empty()) {
            EXPECT_TRUE(recorder.hasDiag("navigation-blocked", c.detailPrefix)) << c.script;
        }
        for (const auto& [code, detail] : recorder.diags) {
            // The arrow takes three bytes in UTF-8, so the part before the URL is 7 bytes long and
            // the whole detail at most 127. The query of 200 characters would go past that if it
            // were not cut.
            EXPECT_LE(detail.size(), std::string("-1 \xE2\x86\x92 ").size() + 120) << detail;
        }
    }
    renderer->destroy();
}

TEST_F(WebView, CallsFromOtherThreadsRunOnTheMainThreadInOrder) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    std::vector<std::string> got;
    bool handlerOnMain = true;
    std::thread other([&] {
        renderer->setOnMessage([&](const std::string& m) {
            handlerOnMain = handlerOnMain && isMainThread();
            got.push_back(m);
        });
        for (int i = 0; i < 5; ++i) renderer->send("m" + std::to_string(i));
    });
    // The thread is finished before the loop turns, so an empty list shows that its calls were
    // queued for the main thread and not run in place. The handler was queued ahead of the five
    // sends and therefore sees all their echoes.
    other.join();
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(spinUntil([&] { return got.size() == 5; }));
    EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    // The flag and the list need no lock, because the handler touches them on the main thread,
    // where they are also read.
    EXPECT_TRUE(handlerOnMain);
    renderer->destroy();
}

TEST_F(WebView, DialogsAnswerWithoutShowingAnything) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    // These are the answers of a dismissed dialog: confirm says false, and prompt gives null even
    // though a default text was offered. A dialog that waited for a user would keep evaluateNow
    // from getting its result.
    EXPECT_EQ(evaluateNow(*renderer, "String(alert('a'))"), "undefined");
    EXPECT_EQ(evaluateNow(*renderer, "String(confirm('c'))"), "false");
    EXPECT_EQ(evaluateNow(*renderer, "String(prompt('p', 'd'))"), "null");
    renderer->destroy();
}

TEST_F(WebView, SchemeServesADocumentOnlyToItsOwnView) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    // A view of the same environment that belongs to no renderer. The test holds the reference and
    // gives it back below.
    WebKitWebView* stranger = environment->makeWebView();
    struct Case {
        std::string url;
    };
    // The renderer's live document comes first, then the same URL with a query and with a path
    // added, and last a host that no renderer has. The stranger gets none of them.
    for (const std::string& url : {renderer->documentURL(), renderer->documentURL() + "?q=1",
                                   renderer->documentURL() + "other", std::string("bxwidget://w-nothing/")}) {
        bool failed = false;
        gulong id = g_signal_connect(stranger, "load-failed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer flag) -> gboolean {
                                         *static_cast<bool*>(flag) = true;
                                         // Returning TRUE tells WebKit that the failure is dealt
                                         // with, so it loads no error page in the view.
                                         return TRUE;
                                     }),
                                     &failed);
        webkit_web_view_load_uri(stranger, url.c_str());
        EXPECT_TRUE(spinUntil([&] { return failed; })) << url;
        // The handler writes to a local of this round through a pointer, so it has to go before
        // the round ends.
        g_signal_handler_disconnect(stranger, id);
    }
    g_object_unref(stranger);
    EXPECT_EQ(evaluateNow(*renderer, "1 + 1"), "2");
    renderer->destroy();
}

TEST_F(WebView, ResetGivesAFreshDocumentAndIgnoresTheOldOne) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    const std::string firstURL = renderer->documentURL();
    evaluateNow(*renderer, "window.old = 1; 1");
    std::optional<bool> reset;
    renderer->resetForReuse([&](bool ok) { reset = ok; });
    // The change to the new document starts inside the call: readiness is gone and the URL is new
    // before the loop has turned. The answer comes later, when the new page is ready.
    EXPECT_FALSE(renderer->isReady());
    EXPECT_NE(renderer->documentURL(), firstURL);
    std::optional<bool> second;
    renderer->resetForReuse([&](bool ok) { second = ok; });
    // A second reset while one is under way is refused at once, and the first one carries on.
    EXPECT_EQ(second, false);
    // A message of the previous document, arriving late, is not the new page's.
    renderer->receiveScriptMessage({true, firstURL, "bw", std::string("{\"type\":\"ready\"}")});
    EXPECT_FALSE(renderer->isReady());
    ASSERT_TRUE(spinUntil([&] { return reset.has_value(); }));
    EXPECT_EQ(reset, true);
    EXPECT_TRUE(renderer->isReady());
    EXPECT_TRUE(renderer->isUsable());
    EXPECT_EQ(evaluateNow(*renderer, "String(window.old)"), "undefined");
    // The old document was taken out of the environment, so reuse does not pile documents up.
    EXPECT_EQ(environment->documentCount(), 1u);
    Recorder after;
    // The reset let go of the old recorder's handler, so the new page's messages wait until this
    // one is attached.
    after.attach(*renderer);
    renderer->send("again");
    ASSERT_TRUE(spinUntil([&] { return after.messages.size() == 2; }));
    // The new page's ready waited for the new handler.
    EXPECT_EQ(after.messages, (std::vector<std::string>{"{\"type\":\"ready\"}", "again"}));
    renderer->destroy();
    // Destroy gives back both the document and the view before it returns.
    EXPECT_EQ(environment->documentCount(), 0u);
    EXPECT_EQ(environment->viewCount(), 0u);
}

TEST_F(WebView, ResetRefusedWhereItCannotWork) {
    // A renderer without an environment refuses the reset before the call returns, but can still
    // be used as it is.
    auto privateRenderer = RendererWebView::make(echoBundle, "light", nullptr);
    std::optional<bool> answer;
    privateRenderer->resetForReuse([&](bool ok) { answer = ok; });
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(privateRenderer->isUsable());
    privateRenderer->destroy();

    auto renderer = RendererWebView::make(echoBundle, "light", environment);
    renderer->destroy();
    // A second destroy is allowed and changes nothing.
    renderer->destroy();
    // Cleared, so that the false from the first renderer can't pass for the answer of this one.
    answer.reset();
    renderer->resetForReuse([&](bool ok) { answer = ok; });
    EXPECT_EQ(answer, false);
    renderer->send("dropped");
}

TEST_F(WebView, DestroyDuringResetAnswersFalse) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    std::optional<bool> reset;
    renderer->resetForReuse([&](bool ok) { reset = ok; });
    renderer->destroy();
    // Destroy settles the waiting reset itself; the loop has not turned since the call.
    EXPECT_EQ(reset, false);
    // The reset's load had already been started. Spinning gives a late ready message the chance to
    // arrive, and it must not make the destroyed renderer ready.
    spinFor(0.3);
    EXPECT_FALSE(renderer->isReady());
}

TEST_F(WebView, ResetWhosePageNeverGetsReadyTimesOut) {
    // The page loads but never says it is ready; the reset's wait is shortened instead of waited out.
    const std::string silent = "window.__bwReceive = function () {};\n";
    auto renderer = RendererWebView::make(silent, "light", environment);
    renderer->load();
    // makeReady can't be used here, since this page never posts ready; the end of the load is the
    // thing to wait for.
    ASSERT_TRUE(spinUntil([&] { return renderer->documentLoaded(); }));
    renderer->setReuseTimeout(0.05);
    // A list and not a single value, so that a second answer would show.
    std::vector<bool> answers;
    renderer->resetForReuse([&](bool ok) { answers.push_back(ok); });
    EXPECT_TRUE(renderer->isUsable());
    ASSERT_TRUE(spinUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<bool>{false});
    // The renderer was still usable while the reset waited. Running out of time is what ends its
    // use, so a caller has to look at the answer before using it again.
    EXPECT_FALSE(renderer->isUsable());
    // A ready message of the new document that comes after the time-out is dropped.
    std::vector<std::string> got;
    renderer->setOnMessage([&](const std::string& m) { got.push_back(m); });
    renderer->receiveScriptMessage({true, renderer->documentURL(), "bw", std::string("{\"type\":\"ready\"}")});
    EXPECT_FALSE(renderer->isReady());
    EXPECT_TRUE(got.empty());
    // Settled once: destroying afterwards answers nothing more.
    renderer->destroy();
    spinFor(0.1);
    EXPECT_EQ(answers.size(), 1u);
}

// A load of the document that never gets its answer is given up after the request time-out (shortened
// here) and reported once as a failed load; the renderer stays usable, as after any failed load.
TEST_F(WebView, ADocumentLoadWithoutAnAnswerTimesOut) {
    for (const auto& env : {environment, std::shared_ptr<RendererEnvironment>()}) {
        SCOPED_TRACE(env ? "environment" : "private");
        Recorder recorder;
        auto renderer = RendererWebView::make(echoBundle, "light", env);
        recorder.attach(*renderer);
        // The navigation is held undecided whenever it is asked for, so the document's answer never comes.
        WebKitWebView* view = renderer->webView();
        const guint decidePolicy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        std::vector<gulong> blocked;
        // Finds the unblocked handlers of the signal one at a time. Blocking the one found keeps
        // the next search from finding it again, and the loop ends when the search returns 0.
        while (gulong id = g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                 decidePolicy, 0, nullptr, nullptr, nullptr)) {
            g_signal_handler_block(view, id);
            blocked.push_back(id);
        }
        ASSERT_FALSE(blocked.empty());
        std::vector<WebKitPolicyDecision*> held;
        // Connected after the blocking, so this handler is the one that runs.
        const gulong holder = g_signal_connect(
            view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType, gpointer data) -> gboolean {
                // The extra reference keeps the decision open after the handler returns, and TRUE
                // keeps other handlers from deciding it.
                static_cast<std::vector<WebKitPolicyDecision*>*>(data)->push_back(
                    WEBKIT_POLICY_DECISION(g_object_ref(decision)));
                return TRUE;
            }),
            &held);
        // Set before the load, so that the shortened time applies to it.
        renderer->setRequestTimeout(0.2);
        renderer->load();
        ASSERT_TRUE(spinUntil([&] { return !recorder.diags.empty(); }));
        EXPECT_EQ(recorder.diags, (std::vector<std::pair<std::string, std::string>>{
                                      {"renderer", "document load failed: The request timed out."}}));
        EXPECT_TRUE(renderer->isUsable());
        EXPECT_FALSE(renderer->isReady());

        // First the holder goes, then the renderer's own handlers come back. The decisions still
        // held are then refused and released, so that none stays open when the renderer is
        // destroyed.
        g_signal_handler_disconnect(view, holder);
        for (gulong id : blocked) g_signal_handler_unblock(view, id);
        for (auto* decision : held) {
            webkit_policy_decision_ignore(decision);
            g_object_unref(decision);
        }
        renderer->destroy();
    }
}

TEST_F(WebView, FailedRuleListIsReportedAndPagesLoadAnyway) {
    // A fresh store, so nothing compiled earlier is found, and a list that cannot compile.
    TemporaryFolder store("bw-rule-list");
    content_rule_list::detail::resetForTesting(store.path().string(), "this is no rule list");
    // The reason between the brackets comes from the failed compilation and is not fixed, so the
    // start and the end of the text are compared separately.
    const std::string suffix = "); relying on CSP + scheme handler";
    for (const auto& env : {environment, std::shared_ptr<RendererEnvironment>()}) {
        Recorder recorder;
        auto renderer = makeReady(echoBundle, recorder, env);
        ASSERT_EQ(recorder.diags.size(), 1u) << (env ? "environment" : "private");
        EXPECT_EQ(recorder.diags[0].first, "renderer");
        EXPECT_TRUE(recorder.diags[0].second.starts_with("content rule list unavailable (")) << recorder.diags[0].second;
        EXPECT_TRUE(recorder.diags[0].second.ends_with(suffix)) << recorder.diags[0].second;
        renderer->send("still works");
        // The ready message and the echo: the page works without the list.
        EXPECT_TRUE(spinUntil([&] { return recorder.messages.size() == 2; }));
        renderer->destroy();
    }
    EXPECT_TRUE(environment->ruleListSource().starts_with("unavailable (")) << environment->ruleListSource();
    EXPECT_EQ(content_rule_list::shared(), nullptr);

    // The environment keeps its outcome: once the list can be compiled, its views still go without it,
    // while a renderer of its own asks again and gets the list.
    content_rule_list::detail::resetForTesting(store.path().string(), std::string(renderer_page::ruleListJSON));
    Recorder inEnvironment;
    auto later = makeReady(echoBundle, inEnvironment, environment);
    EXPECT_TRUE(inEnvironment.hasDiag("renderer", "content rule list unavailable ("));
    Recorder own;
    auto privateRenderer = makeReady(echoBundle, own, nullptr);
    EXPECT_TRUE(own.diags.empty());
    EXPECT_NE(content_rule_list::shared(), nullptr);
    later->destroy();
    privateRenderer->destroy();
    // The list and its store are shared by the whole process, so the normal ones are put back for
    // the tests that follow.
    content_rule_list::detail::resetForTesting(content_rule_list::storeDirectory(), std::string(renderer_page::ruleListJSON));
}

TEST_F(WebView, ProcessEndMakesTheRendererUnusable) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    webkit_web_view_terminate_web_process(renderer->webView());
    // The end of the process is reported through the main loop, so the renderer's state changes
    // some turns after the call.
    ASSERT_TRUE(spinUntil([&] { return !renderer->isUsable(); }));
    EXPECT_TRUE(recorder.hasDiag("renderer", "web content process terminated"));
    renderer->destroy();
}

// Which views went down with one view's web process tells which shared it.
TEST_F(WebView, ViewsShareWebProcessesInGroupsThatOutliveTheirFirstView) {
    // Set before the first view is made. With two views to a process, first and second share one
    // and third starts another.
    environment->setViewsPerWebProcess(2);
    Recorder recorder;
    auto first = makeReady(echoBundle, recorder, environment);
    auto second = makeReady(echoBundle, recorder, environment);
    auto third = makeReady(echoBundle, recorder, environment);
    // The first view's group goes on without it: a new view joins the second's process.
    first->destroy();
    // Destroying first left one place in its group, and fourth takes it, so second and fourth go
    // down together below.
    auto fourth = makeReady(echoBundle, recorder, environment);
    webkit_web_view_terminate_web_process(second->webView());
    ASSERT_TRUE(spinUntil([&] { return !second->isUsable() && !fourth->isUsable(); }));
    // The third view, in a process of its own, still answers.
    EXPECT_TRUE(third->isUsable());
    EXPECT_EQ(evaluateNow(*third, "1 + 1"), "2");
    for (auto& renderer : {second, third, fourth}) renderer->destroy();
}

// WebKit makes the receive threads of its connections real-time where the process may; such threads
// spinning on a lock that the main thread holds starve it for up to a second.
TEST_F(WebView, NoThreadOfTheClientRunsInRealTime) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    // A round trip through the page makes sure that the connections are in use before the threads
    // are listed.
    renderer->send("hello");
    ASSERT_TRUE(spinUntil([&] { return recorder.messages.size() == 2; }));
    std::vector<std::string> realTime;
    GDir* tasks = g_dir_open("/proc/self/task", 0, nullptr);
    ASSERT_NE(tasks, nullptr);
    while (const char* tid = g_dir_read_name(tasks)) {
        // The kernel may add the reset-on-fork flag to the policy it returns, so the flag is
        // masked out before comparing. For a thread that has ended meanwhile the call gives -1,
        // which matches neither real-time policy.
        const int policy = sched_getscheduler(std::atoi(tid)) & ~SCHED_RESET_ON_FORK;
        char name[64] = "";
        std::ifstream("/proc/self/task/" + std::string(tid) + "/comm").getline(name, sizeof name);
        if (policy == SCHED_FIFO || policy == SCHED_RR) realTime.push_back(name);
    }
    g_dir_close(tasks);
    // Comparing the names with an empty list, instead of counting, makes a failure print which
    // threads were real-time.
    EXPECT_EQ(realTime, std::vector<std::string>{});
    renderer->destroy();
}

TEST_F(WebView, PrivateRendererLoadsWithItsOwnConfiguration) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, nullptr);
    renderer->send("hello");
    ASSERT_TRUE(spinUntil([&] { return recorder.messages.size() == 2; }));
    EXPECT_EQ(recorder.messages[1], "hello");
    // The three typeof results are joined into one string, so the expected value says that the
    // page has none of these ways to reach the network.
    EXPECT_EQ(evaluateNow(*renderer, "typeof fetch + typeof WebSocket + typeof navigator.sendBeacon"),
              "undefinedundefinedundefined");
    renderer->destroy();
}

TEST_F(WebView, PolicyRunsOnlyTheNonceScript) {
    Recorder recorder;
    auto renderer = makeReady(echoBundle, recorder, environment);
    // Three probes in one string. The inserted script carries no nonce, so it never sets its
    // property; eval and new Function throw, which leaves their variables at no.
    const auto result = evaluateNow(*renderer,
                                    "var s = document.createElement('script'); s.textContent = 'window.injected = 1';"
                                    "document.head.appendChild(s);"
                                    "var e = 'no'; try { eval('1'); e = 'yes'; } catch (x) {}"
                                    "var f = 'no'; try { new Function('return 1')(); f = 'yes'; } catch (x) {}"
                                    "String(window.injected) + ' ' + e + ' ' + f");
    EXPECT_EQ(result, "undefined no no");
    renderer->destroy();
}

TEST_F(WebView, SnapshotShowsThePage) {
    const std::string bundle = echoBundle +
                               "document.addEventListener('DOMContentLoaded', function () {\n"
                               "  document.body.style.cssText = 'margin:0;background:rgb(255,0,0)';\n"
                               "  var d = document.createElement('div');\n"
                               "  d.style.cssText = 'width:100px;height:50px;background:rgb(0,0,255)';\n"
                               "  document.body.appendChild(d);\n"
                               "});\n";
    Recorder recorder;
    auto renderer = RendererWebView::make(bundle, "light", environment);
    // Parked before the load, so the page is laid out at 200 by 120 from the start.
    Parking parking(renderer->view(), 200, 120);
    recorder.attach(*renderer);
    renderer->load();
    ASSERT_TRUE(spinUntil([&] { return renderer->isReady(); }));
    std::optional<Image> image;
    bool done = false;
    // A frame or two for the page to paint.
    spinFor(0.3);
    renderer->snapshot([&](std::optional<Image> i) {
        image = std::move(i);
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    ASSERT_TRUE(image.has_value());
    // One pixel of slack for rounding when the scale is not a whole number.
    ASSERT_GE(image->width, 200 * image->scale - 1);
    // Takes page coordinates and turns them into image pixels; at a scale of 2, the point (10,
    // 100) is read at pixel (20, 200).
    const auto at = [&](double x, double y) {
        return image->pixel(static_cast<std::int64_t>(x * image->scale), static_cast<std::int64_t>(y * image->scale));
    };
    // With no margin, the box covers 0 to 100 across and 0 to 50 down. The first point lies inside
    // it, the second to its right and the third below it, where the red background shows.
    EXPECT_EQ(at(10, 10), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(at(150, 10), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(10, 100), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    renderer->destroy();
}

}  // namespace
}  // namespace bw::testing
