// A widget from its HTML to the renderer through a real engine on the built sandbox bundle, local
// or in the sandboxed service, and the trusted validator the process installs by default.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "remote/RemoteSandboxEngine.h"
#include "WidgetSandbox/hosting/host/EnginePool.h"
#include "WidgetSandbox/hosting/host/TrustedWidgetValidator.h"
#include "tests/hosting/HostTestSupport.h"
#include "tests/hosting/ServiceEngine.h"
#include "tests/hosting/TrustedValidatorCapture.h"
#include "tests/remote/RemoteTestSupport.h"

namespace bw {
namespace {

using test::HostFixture;
using test::runMainUntil;

const auto mainQueue = MainQueueGLib::install();
// The shared pools read the process's resources, which for a test executable are the built ones.
const bool bundleNamed = ::setenv(SandboxResources::bundleOverrideVariable, BW_WIDGET_BUNDLE_DIR, 1) == 0;
// Taken before any fixture installs a test maker.
const WidgetValidatorMaker defaultMaker = WidgetValidators::maker();

std::shared_ptr<const SandboxResources> builtResources() {
    static auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    return resources;
}

// The button is node 7: html 2, head 3, body 4, span 5 with its text 6.
const char* counterWidget = R"(<span id="n">0</span><button id="b">+1</button>
<script>let n = 0; b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };</script>)";

std::string allOps(const HostFixture& fixture) {
    std::string joined;
    for (const auto& message : fixture.sentOfType("ops")) joined += message;
    return joined;
}

TEST(WidgetHostEndToEnd, TheDefaultMakerIsTheTrustedValidator) {
    ASSERT_TRUE(defaultMaker);
    auto validator = defaultMaker("light", builtResources(), nullptr, nullptr);
    auto trusted = std::dynamic_pointer_cast<TrustedWidgetValidator>(validator);
    ASSERT_TRUE(trusted);
    EXPECT_EQ(validator->validateListen(R"(["click"])"), R"(["click"])");
    EXPECT_FALSE(validator->stopped());
}

TEST(WidgetHostEndToEnd, CounterShowsValidatedOpsAndCountsAClick) {
    struct Case {
        const char* name;
        std::set<std::string> features;
        bool native;
        bool remote;
    };
    const Case cases[] = {
        {"local, native model", {"binaryOps"}, true, false},
        {"local, script model", {}, false, false},
        {"service, native model", {"binaryOps"}, true, true},
        {"service, script model", {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test::ServiceEngine> service;
        if (c.remote) service.emplace();
        HostFixture fixture;
        test::TrustedValidatorCapture trusted(defaultMaker);
        WidgetHost::Options options;
        options.features = c.features;
        auto host = fixture.make(options, counterWidget, builtResources());
        ASSERT_TRUE(host);
        ASSERT_TRUE(trusted.made);
        EXPECT_EQ(host->engine()->isRemote(), c.remote);
        EXPECT_EQ(trusted.made->trusted()->usesNativeModel(), c.native);

        fixture.renderer->post(R"({"type":"ready"})");
        ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));
        ASSERT_TRUE(runMainUntil([&] { return allOps(fixture).find(R"("span")") != std::string::npos; }));
        std::string first = allOps(fixture);
        EXPECT_NE(first.find(R"("data":"0")"), std::string::npos) << first;
        // The page's script element never reaches the renderer.
        EXPECT_EQ(first.find(R"("tag":"script")"), std::string::npos) << first;

        fixture.renderer->post(R"({"type":"event","ev":{"type":"click","target":7,"detail":1},"trusted":true})");
        // The span's text node (6) now reads 1.
        ASSERT_TRUE(runMainUntil([&] {
            return allOps(fixture).find(R"({"op":"data","id":6,"data":"1"})") != std::string::npos;
        })) << allOps(fixture);
        EXPECT_FALSE(host->diagnostics().dead);
        EXPECT_EQ(host->diagnostics().diags.count("validator-error"), 0u);
        host->destroy();
    }
}

// The button asks the application; its answer becomes the span's text (node 6).
const char* askingWidget = R"(<span id="n">?</span><button id="b">ask</button>
<script>b.onclick = () => widget.request("ping").then((r) => { document.getElementById("n").textContent = "got " + r; },
  (e) => { document.getElementById("n").textContent = "failed " + e.message; });</script>)";

TEST(WidgetHostEndToEnd, ARequestTheApplicationAnswersReachesTheWidgetsPromise) {
    for (bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "service" : "local");
        std::optional<test::ServiceEngine> service;
        if (remote) service.emplace();
        HostFixture fixture;
        WidgetHost::Options options;
        options.context.canQuery = true;  // a chat that lets its widgets ask
        auto host = fixture.make(options, askingWidget, builtResources());
        ASSERT_TRUE(host);
        std::vector<std::string> asked;
        host->onRequest = [&](const WidgetRequest& request, WidgetHost::RequestCompletion done) {
            asked.push_back(request.data);
            done(WidgetRequestAnswer{"pong"});
        };
        fixture.renderer->post(R"({"type":"ready"})");
        ASSERT_TRUE(runMainUntil([&] { return allOps(fixture).find(R"("span")") != std::string::npos; }));
        fixture.renderer->post(R"({"type":"event","ev":{"type":"click","target":7,"detail":1},"trusted":true})");
        ASSERT_TRUE(runMainUntil([&] {
            std::string ops = allOps(fixture);
            return ops.find(R"("data":"got )") != std::string::npos || ops.find(R"("data":"failed )") != std::string::npos;
        })) << allOps(fixture);
        EXPECT_NE(allOps(fixture).find(R"({"op":"data","id":6,"data":"got pong"})"), std::string::npos)
            << allOps(fixture);
        EXPECT_EQ(asked, std::vector<std::string>{"ping"});
        host->destroy();
    }
}

// Routing engines through the service ends the shared pool's idle in-process engines at once, not at
// the next take; without a service name nothing changes.
TEST(WidgetHostEndToEnd, InstallingTheServiceRouteDrainsTheSharedEnginePool) {
    SettingsScope localEngines(SandboxEngineRoute::Settings{});
    auto& pool = EnginePool::shared();
    pool.setResources(builtResources());
    pool.prewarm(1);
    ASSERT_EQ(pool.count(), 1);
    const int64_t created = pool.created();

    EXPECT_FALSE(StrandelXPC::install(std::nullopt));
    EXPECT_FALSE(SandboxEngineRoute::remoteFactory());
    EXPECT_EQ(pool.count(), 1);

    EXPECT_TRUE(StrandelXPC::install("org.bw.NoSuchService"));
    EXPECT_TRUE(SandboxEngineRoute::remoteFactory());
    EXPECT_EQ(pool.count(), 0);
    EXPECT_EQ(pool.targetSize(), 1);
    EXPECT_EQ(pool.created(), created);  // draining makes nothing new

    pool.setTargetSize(0);
    pool.drain();
}

// The op messages the page was sent since its last reset: what it shows now.
std::string opsSinceReset(const HostFixture& fixture) {
    std::string joined;
    for (const auto& message : fixture.renderer->sent()) {
        if (message == R"({"type":"reset"})") joined.clear();
        if (message.rfind(R"({"type":"ops")", 0) == 0) joined += message;
    }
    return joined;
}

int64_t restarts(const WidgetHost& host) {
    auto diags = host.diagnostics().diags;
    auto found = diags.find("engine-restart");
    return found == diags.end() ? 0 : found->second.count;
}

const char* tap = R"({"type":"event","ev":{"type":"click","target":7,"detail":1},"trusted":true})";
// A service relaunch and a boot take long on a loaded machine: waits across one are generous.
constexpr auto acrossRelaunch = std::chrono::seconds(60);

// A service killed under a running widget, or under a facade waiting in the pool: the host boots
// the widget again on a new engine, on an emptied page; after the restarts its window allows, the
// next loss ends the widget with a reason that says so. (A restart whose connection reached the
// dying service counts too, so a loaded machine may use one up between two kills.)
TEST(WidgetHostEndToEnd, AServiceThatDiesUnderAWidgetBootsItAgainAFewTimesThenEndsIt) {
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled while idle" : "running");
        test::ServiceEngine service;
        HostFixture fixture;
        test::TrustedValidatorCapture trusted(defaultMaker);
        WidgetHost::Options options;
        options.pools = pooled;
        auto& pool = EnginePool::shared();
        if (pooled) {
            pool.prewarm(1);
            ASSERT_TRUE(runMainUntil([] { return test::ServiceEngine::pid() > 0; }));
            pid_t killed = test::ServiceEngine::pid();
            ASSERT_EQ(::kill(killed, SIGKILL), 0);
            // Reaped; a message still on its way may have launched the service again.
            ASSERT_TRUE(runMainUntil([&] { return test::ServiceEngine::pid() != killed; }));
        }
        auto host = fixture.make(options, counterWidget, builtResources());
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->engine()->isRemote());
        EXPECT_EQ(host->diagnostics().prewarmed, pooled ? "engine" : "");
        pool.setTargetSize(0);
        pool.drain();
        fixture.renderer->post(R"({"type":"ready"})");
        int kills = 0;
        while (true) {
            ASSERT_TRUE(runMainUntil(
                [&] {
                    return host->diagnostics().dead ||
                           (host->diagnostics().loaded && opsSinceReset(fixture).find(R"("data":"0")") != std::string::npos);
                },
                acrossRelaunch))
                << opsSinceReset(fixture);
            if (host->diagnostics().dead) break;
            ASSERT_LE(restarts(*host), int64_t(WidgetHost::maxEngineRestarts));
            const int64_t before = restarts(*host);
            pid_t running = test::ServiceEngine::pid();
            ASSERT_GT(running, 0);
            ASSERT_EQ(::kill(running, SIGKILL), 0);
            ++kills;
            ASSERT_TRUE(runMainUntil([&] { return restarts(*host) > before || host->diagnostics().dead; },
                                     acrossRelaunch));
        }
        // The pooled engine was dead before the widget started: that loss counts as the first.
        EXPECT_LE(kills + (pooled ? 1 : 0), int(WidgetHost::maxEngineRestarts) + 1);
        EXPECT_GE(kills, 1);
        EXPECT_EQ(host->diagnostics().dead, std::string(RemoteSandboxEngine::disconnectedReason) +
                                                " again after 3 restarts within 60 s; it was not started again");
        EXPECT_EQ(restarts(*host), int64_t(WidgetHost::maxEngineRestarts));
        EXPECT_EQ(host->diagnostics().diags.count("validator-error"), 0u);
        ASSERT_TRUE(runMainUntil([&] { return !fixture.sentOfType("frozen").empty(); }));
        size_t sent = fixture.renderer->sent().size();
        fixture.renderer->post(tap);
        test::runMainPending();
        EXPECT_EQ(fixture.renderer->sent().size(), sent);
        host->destroy();
    }
}

// The button loops; the test stops the engine's thread inside the loop, where a built-in that never
// looks at the interrupt handler would hold it. The thread never comes back until the service's
// watchdog gives it up, and the service ends itself.
const char* stuckWidget = R"(<span id="n">0</span><button id="b">go</button>
<script>b.onclick = () => { for (;;) {} };</script>)";

// The CPU time (in clock ticks) of each thread of `pid` with this name.
std::map<pid_t, long> threadTicks(pid_t pid, const std::string& name) {
    std::map<pid_t, long> ticks;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        // The fields after the name: state, then utime and stime 11 and 12 further on.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 0; i < 13 && fields >> field; ++i) {
            if (i == 11) utime = std::stol(field);
            if (i == 12) stime = std::stol(field);
        }
        ticks[std::stoi(entry.path().filename())] = utime + stime;
    }
    return ticks;
}

// Holds one thread of another process stopped where it stands (the rest of the process runs on);
// lets it go when released, or reaps it when its process has ended meanwhile.
class StoppedThread {
public:
    explicit StoppedThread(pid_t tid) : tid_(tid) {
        if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
            refused_ = errno == EPERM;
            error_ = std::string("PTRACE_SEIZE: ") + std::strerror(errno);
            return;
        }
        attached_ = true;
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0) {
            error_ = std::string("PTRACE_INTERRUPT: ") + std::strerror(errno);
        } else if (::waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status)) {
            error_ = "the thread did not stop";
        }
    }
    StoppedThread(const StoppedThread&) = delete;
    StoppedThread& operator=(const StoppedThread&) = delete;
    ~StoppedThread() { release(); }

    // Empty once the thread stands still.
    const std::string& error() const { return error_; }
    // The machine lets this process trace no other (a container's or Yama's policy).
    bool refused() const { return refused_; }

    void release() {
        if (!attached_) return;
        attached_ = false;
        if (::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr) == 0) return;
        // Killed with its process while stopped: it waits for this tracer to take its exit.
        while (::waitpid(tid_, nullptr, __WALL) == tid_) {
        }
    }

private:
    pid_t tid_;
    bool attached_ = false;
    bool refused_ = false;
    std::string error_;
};

TEST(WidgetHostEndToEnd, AWidgetStuckInTheServiceDiesAloneAndTheOthersThereBootAgain) {
    test::ServiceEngine service;
    HostFixture innocentPage;
    HostFixture stuckPage;
    test::TrustedValidatorCapture trusted(defaultMaker);
    auto innocent = innocentPage.make({}, counterWidget, builtResources());
    auto stuck = stuckPage.make({}, stuckWidget, builtResources());
    ASSERT_TRUE(innocent && stuck);
    innocentPage.renderer->post(R"({"type":"ready"})");
    stuckPage.renderer->post(R"({"type":"ready"})");
    auto shows = [](const HostFixture& page, const char* text) {
        return opsSinceReset(page).find(text) != std::string::npos;
    };
    ASSERT_TRUE(runMainUntil([&] { return shows(innocentPage, R"("data":"0")") && shows(stuckPage, R"("data":"0")"); },
                             acrossRelaunch));
    const pid_t first = test::ServiceEngine::pid();
    innocentPage.renderer->post(tap);
    ASSERT_TRUE(runMainUntil([&] { return shows(innocentPage, R"({"op":"data","id":6,"data":"1"})"); }));

    // The stuck widget's engine thread is the one that spins after the tap: stopped a tenth of a
    // second into its half-second slice, it reaches neither deadline.
    const auto idle = threadTicks(first, "widget.sandbox");
    stuckPage.renderer->post(tap);
    pid_t spinning = 0;
    ASSERT_TRUE(runMainUntil([&] {
        for (const auto& [tid, ticks] : threadTicks(first, "widget.sandbox")) {
            auto before = idle.find(tid);
            if (ticks - (before == idle.end() ? 0 : before->second) >= ::sysconf(_SC_CLK_TCK) / 10) spinning = tid;
        }
        return spinning != 0;
    }));
    StoppedThread stopped(spinning);
    if (stopped.refused()) GTEST_SKIP() << "this machine refuses ptrace: " << stopped.error();
    ASSERT_EQ(stopped.error(), "");
    ASSERT_TRUE(runMainUntil([&] { return stuck->diagnostics().dead.has_value(); }, acrossRelaunch));
    EXPECT_EQ(stuck->diagnostics().dead->rfind("Engine hang: ", 0), 0u) << *stuck->diagnostics().dead;
    stopped.release();

    // The counter comes back from zero on a new service process and counts again.
    ASSERT_TRUE(runMainUntil(
        [&] { return restarts(*innocent) == 1 && innocent->diagnostics().loaded && shows(innocentPage, R"("data":"0")"); },
        acrossRelaunch))
        << opsSinceReset(innocentPage);
    EXPECT_NE(test::ServiceEngine::pid(), first);
    innocentPage.renderer->post(tap);
    ASSERT_TRUE(runMainUntil([&] { return shows(innocentPage, R"({"op":"data","id":6,"data":"1"})"); },
                             acrossRelaunch))
        << opsSinceReset(innocentPage);
    EXPECT_FALSE(innocent->diagnostics().dead);
    EXPECT_EQ(innocent->diagnostics().diags.count("validator-error"), 0u);
    EXPECT_EQ(restarts(*stuck), 0);
    EXPECT_EQ(stuckPage.sentOfType("frozen").size(), 1u);
    innocent->destroy();
    stuck->destroy();
}

// Engines over channels the test holds, so each loss of the link and each report is the test's.
// Each restart boots the same HTML with the data set meanwhile on an emptied page and a reset
// validator; links lost before the widget loads count as well, and the fourth loss ends it.
TEST(WidgetHostEndToEnd, AWidgetThatKeepsLosingItsEngineIsStartedAgainAtMostThreeTimes) {
    std::mutex lock;
    std::vector<std::shared_ptr<test::RecordingChannel>> channels;
    auto channel = [&](size_t index) {
        std::lock_guard guard(lock);
        return index < channels.size() ? channels[index] : nullptr;
    };
    SettingsScope route(SandboxEngineRoute::Settings{
        RemoteSandboxEngine::factory([&](const std::set<std::string>&, QuickJSBackend) {
            auto made = std::make_shared<test::RecordingChannel>();
            std::lock_guard guard(lock);
            channels.push_back(made);
            return made;
        })});
    HostFixture fixture;
    auto host = fixture.make({}, counterWidget, builtResources());
    ASSERT_TRUE(host);
    fixture.renderer->post(R"({"type":"ready"})");
    auto started = [&](size_t index) {
        auto made = channel(index);
        return made && !made->with("start ").empty();
    };
    ASSERT_TRUE(runMainUntil([&] { return started(0); }));
    // Data the application sets while the widget runs is what it boots with again.
    host->setData(WidgetData{std::string(R"({"score":7})"), std::nullopt});
    ASSERT_TRUE(channel(0)->waitFor("data"));
    channel(0)->sink->remoteOps(R"([{"op":"text","id":6,"data":"0"}])", {});
    channel(0)->sink->remoteLoaded();
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().loaded; }));

    for (size_t lost = 0; lost < WidgetHost::maxEngineRestarts; ++lost) {
        SCOPED_TRACE("loss " + std::to_string(lost + 1));
        channel(lost)->sink->remoteDisconnected();
        ASSERT_TRUE(runMainUntil([&] { return started(lost + 1); }));
        EXPECT_EQ(channel(lost + 1)->with("start "), std::vector<std::string>{counterWidget});
        EXPECT_EQ(host->engine()->config().data.chatData, std::string(R"({"score":7})"));
        ASSERT_TRUE(runMainUntil([&] { return restarts(*host) == int64_t(lost + 1); }));
        EXPECT_FALSE(host->diagnostics().loaded);
        EXPECT_FALSE(host->diagnostics().dead);
        EXPECT_EQ(fixture.sentOfType("reset").size(), lost + 1);
        // The old engine's batch reached the page before the reset; nothing of it after.
        EXPECT_EQ(opsSinceReset(fixture), "");
    }
    EXPECT_EQ(fixture.validator->thread()->sync([&] { return fixture.validator->resets; }),
              std::vector<std::string>(WidgetHost::maxEngineRestarts, "light"));

    channel(WidgetHost::maxEngineRestarts)->sink->remoteDisconnected();
    ASSERT_TRUE(runMainUntil([&] { return host->diagnostics().dead.has_value(); }));
    EXPECT_EQ(host->diagnostics().dead, std::string(RemoteSandboxEngine::disconnectedReason) +
                                            " again after 3 restarts within 60 s; it was not started again");
    EXPECT_EQ(channel(WidgetHost::maxEngineRestarts + 1), nullptr);
    EXPECT_EQ(fixture.sentOfType("frozen").size(), 1u);
    host->destroy();
}

}  // namespace
}  // namespace bw
