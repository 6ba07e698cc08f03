// The library's configuration as a whole: its defaults need no set-up call, and a scope installs
// every layer's part and puts every part back, also what the API's single-value setters changed
// inside it.
#include "WidgetSandbox/hosting/app/WidgetLibraryConfiguration.h"

#include "WidgetSandbox/hosting/host/WidgetShellPool.h"
#include "WidgetSandbox/hosting/host/WidgetWarmupTiming.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace bw {
namespace {

// What each layer reads, through the calls the layer itself makes.
struct Observed {
    QuickJSBackend defaultBackend = QuickJSBackend::native;
    SdkPolicy::LinkHosts linkHosts;
    bool remoteRoute = false;
    double scriptTimeLimit = 0;
    bool validatorMaker = false;
    bool stayOffMain = false;
    bool timingHook = false;
    RendererWebView::Transport transport = RendererWebView::Transport::evaluate;
    MemoryPressureWatch::StallSource stallSource;
    std::int64_t queueCount = 0;
    std::int64_t outstandingLimit = 0;
    double shellWait = 0;
    // Compares the members one by one, so a member added later takes part in the checks below
    // without further work.
    bool operator==(const Observed&) const = default;

    // The values fill the members by position, so the order here has to follow the declarations;
    // two neighbouring bools could be swapped without a compile error. Factories, makers and hooks
    // are reduced to whether they are set, since std::function objects cannot be compared with
    // each other.
    static Observed now() {
        return {defaultQuickJSBackend(),
                *SdkPolicy::briskloHosts(),
                SandboxEngineRoute::remoteFactory() != nullptr,
                TrustedValidator::scriptTimeLimit(),
                WidgetValidators::maker() != nullptr,
                WidgetExecutor::stayOffMain(),
                WidgetWarmup::mainThreadWork() != nullptr,
                RendererWebView::transport(),
                MemoryPressureWatch::stallSource(),
                WidgetPreparer::queueCount(),
                WidgetPreparer::outstandingLimit(),
                WidgetPreparer::shellWait()};
    }
};

// Mostly written out as literals, so a changed default in the library shows up as a failure here.
// The first value of stayOffMain is asked for instead.
const Observed libraryDefaults{QuickJSBackend::native,
                               SdkPolicy::LinkHosts{},
                               false,
                               5.0,
                               true,
                               WidgetExecutor::firstStayOffMain(),
                               false,
                               RendererWebView::Transport::evaluate,
                               MemoryPressureWatch::StallSource{},
                               2,
                               16,
                               0.01};

TEST(WidgetLibraryConfiguration, WithoutSetUpTheLayersReadTheLibraryDefaults) {
    EXPECT_EQ(Observed::now(), libraryDefaults);
    {
        // A scope made without a configuration installs the defaults, so neither entering nor
        // leaving it may change a reading.
        WidgetLibraryConfiguration::Scope fresh;
        EXPECT_EQ(Observed::now(), libraryDefaults);
    }
    EXPECT_EQ(Observed::now(), libraryDefaults);
}

TEST(WidgetLibraryConfiguration, AScopeInstallsEveryPartAndPutsEveryPartBack) {
    WidgetLibraryConfiguration configuration;
    // Values such as 0.25 against a default of 5.0, or 3 queues against 2, are chosen to differ
    // from the defaults, so a part that was not installed would give itself away.
    configuration.runtime.defaultBackend = QuickJSBackend::boxed;
    configuration.linkHosts = {{"links.chat.example"}};
    // Returning null is enough, as the checks read whether a factory is set and do not call it.
    configuration.engines.remoteFactory = [](const std::set<std::string>&, QuickJSBackend) {
        return std::shared_ptr<SandboxEngine>();
    };
    configuration.validator.scriptTimeLimit = 0.25;
    configuration.hosting.validatorMaker = nullptr;
    configuration.hosting.stayOffMain = !WidgetExecutor::firstStayOffMain();
    configuration.hosting.mainThreadWork = [](const std::string&, double) {};
    configuration.renderer.transport = RendererWebView::Transport::callAsync;
    configuration.memoryPressure.stallSource = {"", "", 0, false};
    configuration.preparer.queueCount = 3;
    configuration.preparer.outstandingLimit = 4;
    configuration.preparer.shellWait = 0.5;
    const Observed configured{QuickJSBackend::boxed,
                              {{"links.chat.example"}},
                              true,
                              0.25,
                              false,
                              !WidgetExecutor::firstStayOffMain(),
                              true,
                              RendererWebView::Transport::callAsync,
                              {"", "", 0, false},
                              3,
                              4,
                              0.5};
    {
        WidgetLibraryConfiguration::Scope scope(configuration);
        EXPECT_EQ(Observed::now(), configured);
        EXPECT_FALSE(WidgetLibraryConfiguration::current().hosting.validatorMaker);

        // The setters the API keeps change the configuration in force, and so go with the scope.
        SandboxEngineRoute::setRemoteFactory(nullptr);
        WidgetExecutor::setStayOffMain(WidgetExecutor::firstStayOffMain());
        RendererWebView::setTransport(RendererWebView::Transport::evaluate);
        // These numbers differ from the defaults and from the configured ones: the queue count
        // goes from 2 to 3 to 5. A value left over from the wrong stage would therefore be seen.
        WidgetPreparer::setQueueCount(5);
        WidgetPreparer::setOutstandingLimit(6);
        WidgetPreparer::setShellWait(0.75);
        // Starts from the configured values and changes the six members the setters touch, so the
        // comparison also shows that the rest, such as the time limit of 0.25, stayed put.
        Observed changed = configured;
        changed.remoteRoute = false;
        changed.stayOffMain = WidgetExecutor::firstStayOffMain();
        changed.transport = RendererWebView::Transport::evaluate;
        changed.queueCount = 5;
        changed.outstandingLimit = 6;
        changed.shellWait = 0.75;
        EXPECT_EQ(Observed::now(), changed);
    }
    EXPECT_EQ(Observed::now(), libraryDefaults);

    // Installed, it stays.
    const auto before = WidgetLibraryConfiguration::current();
    WidgetLibraryConfiguration::install(configuration);
    EXPECT_EQ(Observed::now(), configured);
    // Here no scope undoes the install, so the test puts the earlier configuration back itself;
    // otherwise later tests in the process would start from the changed one. The checks before it
    // are EXPECTs, which let a failing test still reach this line.
    WidgetLibraryConfiguration::install(before);
    EXPECT_EQ(Observed::now(), libraryDefaults);
}

// An application whose host maker is its own, and which made no hosted bubble: the preparer asks the
// shared shell pool for its shells all the same, with no set-up call.
TEST(WidgetLibraryConfiguration, ThePreparerTakesTheSharedPoolsShellsWithoutSetUp) {
    WidgetLibraryConfiguration::Scope fresh;
    auto& pool = WidgetShellPool::shared();
    // The counter belongs to the shared pool and may not start at zero, so the test compares with
    // its value beforehand.
    const auto misses = pool.misses();
    bool built = false;
    auto prepared = WidgetPreparer::prepare(
        321, WidgetTheme::fromScheme("light"),
        [&](const std::shared_ptr<void>&, SerialQueue&) -> std::shared_ptr<PreparableHost> {
            built = true;
            return nullptr;
        },
        false);
    // No display here: the pool has no shell ready, and says so.
    EXPECT_FALSE(prepared);
    EXPECT_FALSE(built);
    EXPECT_GT(pool.misses(), misses);
    // The pool keeps the width it was asked for even though the request failed.
    EXPECT_EQ(pool.wantedWidth(), 321);
    EXPECT_TRUE(pool.factory()) << "the pool makes web views when the application gave it no factory";
}

}  // namespace
}  // namespace bw
