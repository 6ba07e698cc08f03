// How one widget's engine runs (limits, viewport, theme, locale, features, the widget's own
// settings) and the counters it reports while it runs. Plain copyable values.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "WidgetSandbox/protocol/StringMap.h"
#include "WidgetSandbox/protocol/WidgetContentSafeArea.h"
#include "WidgetSandbox/protocol/WidgetContext.h"
#include "WidgetSandbox/protocol/WidgetData.h"
#include "WidgetSandbox/protocol/WidgetStorage.h"

namespace bw {

enum class SandboxPolicy { compat, strict };
std::string_view rawValue(SandboxPolicy policy);
// Exactly "compat" or "strict".
std::optional<SandboxPolicy> sandboxPolicyFromRaw(std::string_view raw);

// Has no default constructor, because the viewport, pixel ratio and theme have no sensible default
// and must be given.
struct SandboxConfig {
    // 8 MiB, which is 8,388,608 bytes.
    int64_t memoryLimitBytes = 8 * 1024 * 1024;
    double cpuLimitMs = 500;
    double cpuQuotaMs = 300;
    double cpuQuotaWindowMs = 1000;
    double cpuKillAfterMs = 0;  // 0 or less: never
    // Takes the place of cpuQuotaMs in the engine's second budget, which shares cpuLimitMs and
    // cpuQuotaWindowMs with the first but never kills.
    double mainThreadQuotaMs = 100;
    int64_t maxTimers = 64;
    bool visible = true;
    double innerWidth;
    double innerHeight;
    double devicePixelRatio;
    std::string theme;
    std::set<std::string> features;
    SandboxPolicy policy = SandboxPolicy::strict;
    StringMap themeParams;
    std::string locale = "en-US";
    WidgetContentSafeArea contentSafeArea;
    WidgetStorage storage;
    WidgetData data;
    WidgetContext context;

    SandboxConfig(double innerWidth, double innerHeight, double devicePixelRatio, std::string theme)
        : innerWidth(innerWidth), innerHeight(innerHeight), devicePixelRatio(devicePixelRatio), theme(std::move(theme)) {}

    // Compares every member, so a config with a NaN in a number is not equal even to its own copy.
    bool operator==(const SandboxConfig&) const = default;
};

// Mixes running totals, such as jsMs and tasks, with latest readings, such as memoryBytes and
// cpuWindowMs, so two reports cannot simply be added up.
struct SandboxStats {
    double jsMs = 0;
    int64_t tasks = 0;
    // Sampled after a task and only when more than a second has passed since the last sample, so
    // it can lag behind the other counters.
    int64_t memoryBytes = 0;
    int64_t ops = 0;
    int64_t queries = 0;
    double queryMs = 0;
    int64_t queryCacheHits = 0;
    int64_t missedMutations = 0;
    int64_t throttledTasks = 0;
    double cpuWindowMs = 0;
    double validatorMs = 0;

    bool operator==(const SandboxStats&) const = default;
};

}  // namespace bw
