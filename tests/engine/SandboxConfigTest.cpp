/*
 * Pins the values a SandboxConfig gets from its four constructor arguments and its defaults, the
 * CpuBudget derived from it, and the conversion between policy texts and the enum.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/engine/CpuBudget.h"
#include "WidgetSandbox/engine/SandboxConfig.h"

namespace bw {

TEST(SandboxConfig, Defaults) {
    const SandboxConfig c(400, 300, 2, "light");
    EXPECT_EQ(c.memoryLimitBytes, 8388608);
    EXPECT_EQ(c.cpuLimitMs, 500);
    EXPECT_EQ(c.cpuQuotaMs, 300);
    EXPECT_EQ(c.cpuQuotaWindowMs, 1000);
    EXPECT_EQ(c.cpuKillAfterMs, 0);
    EXPECT_EQ(c.mainThreadQuotaMs, 100);
    EXPECT_EQ(c.maxTimers, 64);
    EXPECT_TRUE(c.visible);
    EXPECT_EQ(c.innerWidth, 400);
    EXPECT_EQ(c.innerHeight, 300);
    EXPECT_EQ(c.devicePixelRatio, 2);
    EXPECT_EQ(c.theme, "light");
    EXPECT_EQ(c.policy, SandboxPolicy::strict);
    EXPECT_EQ(c.locale, "en-US");
    EXPECT_TRUE(c.features.empty());
    EXPECT_TRUE(c.themeParams.empty());
    EXPECT_EQ(c.contentSafeArea, WidgetContentSafeArea{});
    EXPECT_EQ(c.storage, WidgetStorage{});
    EXPECT_EQ(c.data, WidgetData{});
    EXPECT_EQ(c.context, WidgetContext{});
    // The budget takes the CPU limit, quota, window and kill delay in that order; the main thread
    // quota has no part in it.
    EXPECT_EQ(CpuBudget(c), CpuBudget(500, 300, 1000, 0));
}

TEST(SandboxConfig, PolicyRawTexts) {
    EXPECT_EQ(sandboxPolicyFromRaw("compat"), SandboxPolicy::compat);
    EXPECT_EQ(sandboxPolicyFromRaw("strict"), SandboxPolicy::strict);
    // Matching is exact: different case, a leading space or empty text gives no policy rather than
    // a default.
    for (const char* bad : {"", "Strict", "COMPAT", " strict"}) EXPECT_EQ(sandboxPolicyFromRaw(bad), std::nullopt);
    EXPECT_EQ(rawValue(SandboxPolicy::compat), "compat");
}

}  // namespace bw
