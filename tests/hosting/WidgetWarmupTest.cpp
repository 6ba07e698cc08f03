// Warm-up of the process's shared pools. Each case reads the shared pools, which only grow within a
// process: ctest runs every case in a process of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WidgetSandbox/hosting/host/EnginePool.h"
#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/ValidatorPool.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/hosting/renderer/WidgetWarmup.h"
#include "platform/ProcessSettings.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw {
namespace {

const auto mainQueue = MainQueueGLib::install();
// The shared pools make their objects over the process's resources: here, the built bundles.
const bool bundleNamed = ::setenv(SandboxResources::bundleOverrideVariable, BW_WIDGET_BUNDLE_DIR, 1) == 0;

// What the timing hook was told, and on which thread.
struct CreationLog {
    struct Entry {
        std::string label;
        std::thread::id thread;
        double milliseconds = 0;
    };
    std::mutex lock;
    std::vector<Entry> entries;
    // The hook is in force while the log lives.
    SettingsScope<HostingSettings> timing{withHook(*this)};

    static HostingSettings withHook(CreationLog& log) {
        auto settings = *ProcessSettings<HostingSettings>::current();
        settings.mainThreadWork = [&log](const std::string& label, double ms) {
            std::lock_guard guard(log.lock);
            log.entries.push_back({label, std::this_thread::get_id(), ms});
        };
        return settings;
    }

    std::vector<std::string> labels() {
        std::lock_guard guard(lock);
        std::vector<std::string> found;
        for (const auto& entry : entries) found.push_back(entry.label);
        return found;
    }
    bool allOnThisThreadAndTimed() {
        std::lock_guard guard(lock);
        for (const auto& entry : entries)
            if (entry.thread != std::this_thread::get_id() || entry.milliseconds < 0) return false;
        return true;
    }
};

void emptyEngineAndValidatorPools() {
    EnginePool::shared().setTargetSize(0);
    EnginePool::shared().drain();
    ValidatorPool::shared().setTargetSize(0);
    ValidatorPool::shared().drain();
}

TEST(WidgetWarmup, WithoutRenderersFillsEnginesAndValidatorsOnTheCallingThread) {
    ASSERT_TRUE(testing::startGtk()) << "no display (run under xvfb-run)";
    EXPECT_EQ(WidgetWarmup::status(),
              "pools: renderers 0/0 (hits 0/0), engines 0/0 (hits 0/0), validators 0/0 (hits 0/0, recycled 0), "
              "rule list none");
    CreationLog log;
    WidgetWarmup::prewarm(0, 1, 3, 420);
    // Everything was made before the call returned, each creation timed on this thread.
    EXPECT_EQ(log.labels(),
              (std::vector<std::string>{"engine-create", "validator-create", "validator-create", "validator-create"}));
    EXPECT_TRUE(log.allOnThisThreadAndTimed());
    // No renderer and no rule list, but the renderer pool's width is set.
    EXPECT_EQ(RendererPool::shared().width, 420);
    EXPECT_EQ(RendererPool::shared().created(), 0);
    EXPECT_EQ(WidgetWarmup::status(),
              "pools: renderers 0/0 (hits 0/0), engines 1/1 (hits 0/0), validators 3/3 (hits 0/0, recycled 0), "
              "rule list none");

    // Smaller counts leave the targets as they are and make nothing.
    WidgetWarmup::prewarm(0, 0, 1, 420);
    EXPECT_EQ(log.labels().size(), 4u);
    EXPECT_EQ(EnginePool::shared().targetSize(), 1);
    EXPECT_EQ(ValidatorPool::shared().targetSize(), 3);

    // Successive pooled validators went to different shared threads.
    std::vector<std::shared_ptr<WidgetValidator>> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(ValidatorPool::shared().take("light"));
    for (const auto& validator : taken) ASSERT_TRUE(validator);
    EXPECT_NE(taken[0]->thread(), taken[1]->thread());
    EXPECT_NE(taken[1]->thread(), taken[2]->thread());
    EXPECT_NE(taken[0]->thread(), taken[2]->thread());
    EXPECT_TRUE(EnginePool::shared().take({}, EnginePool::shared().backend()));
    EXPECT_EQ(WidgetWarmup::status(),
              "pools: renderers 0/0 (hits 0/0), engines 0/1 (hits 1/1), validators 0/3 (hits 3/3, recycled 0), "
              "rule list none");
    emptyEngineAndValidatorPools();
    testing::spinUntil([] { return false; }, 0.05);  // the refills the takes scheduled find nothing to do
}

TEST(WidgetWarmup, WithRenderersStartsTheRuleListAndParksNewViews) {
    ASSERT_TRUE(testing::startGtk()) << "no display (run under xvfb-run)";
    GtkWidget* window = gtk_offscreen_window_new();
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_widget_show_all(window);
    CreationLog log;
    WidgetWarmup::prewarm(2, 0, 0, 300, fixed);
    auto& pool = RendererPool::shared();
    EXPECT_EQ(pool.count(), 2);
    EXPECT_EQ(pool.width, 300);
    EXPECT_EQ(pool.parkingView(), fixed);
    EXPECT_EQ(log.labels(), (std::vector<std::string>{"renderer-create", "renderer-create"}));
    EXPECT_TRUE(log.allOnThisThreadAndTimed());
    GList* parked = gtk_container_get_children(GTK_CONTAINER(fixed));
    EXPECT_EQ(g_list_length(parked), 2u);
    g_list_free(parked);
    ASSERT_TRUE(testing::spinUntil([] { return RendererEnvironment::shared()->ruleListReady(); }));
    EXPECT_NE(RendererEnvironment::shared()->ruleListSource(), "none");

    // A later call without a parking view keeps the one set.
    WidgetWarmup::prewarm(1, 0, 0, 300);
    EXPECT_EQ(pool.parkingView(), fixed);
    EXPECT_EQ(pool.count(), 2);
    EXPECT_EQ(pool.targetSize(), 2);
    pool.setTargetSize(0);
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace bw
