// A sliding-window time budget: before each task it answers run (with a slice) or defer (with a
// retry time), and tells when a widget has been held back long enough to be ended. Times are
// media milliseconds. Owned by one engine and used only on its thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bw {

struct SandboxConfig;

struct CpuDecision {
    struct Run {
        double sliceMs;
        bool operator==(const Run&) const = default;
    };
    struct Defer {
        double retryAt;
        bool operator==(const Defer&) const = default;
    };
    std::variant<Run, Defer> value;

    static CpuDecision run(double sliceMs) { return {Run{sliceMs}}; }
    static CpuDecision defer_(double retryAt) { return {Defer{retryAt}}; }
    bool isRun() const { return value.index() == 0; }
    bool operator==(const CpuDecision&) const = default;
};

struct CpuBudget {
    static constexpr int buckets = 10;
    static constexpr int queryLimit = 128;
    static constexpr double queryBudgetMs = 1000;
    static constexpr double opCostMs = 0.025;
    static constexpr double canvasCommandCostMs = 0.002;

    double cpuLimitMs;
    double cpuQuotaMs;
    double windowMs;
    double cpuKillAfterMs;
    double bucketMs;
    std::array<double, buckets> starts;
    std::array<double, buckets> ms;
    double debtMs = 0;
    int64_t settled = std::numeric_limits<int64_t>::min();
    double throttledSince = -1;
    double lastThrottleAt = -1;

    CpuBudget(double cpuLimitMs, double cpuQuotaMs, double cpuQuotaWindowMs, double cpuKillAfterMs);
    explicit CpuBudget(const SandboxConfig& config);

    void record(std::string_view kind, double cpuMs, double now);
    double used(double now);
    CpuDecision decide(std::string_view kind, double now);
    double throttledFor(double now) const;
    bool shouldKill(double now) const;

    // "count", "time" or nothing.
    static std::optional<std::string> queryLimitHit(int64_t queries, double queryMs);
    static std::string queryLimitReason(std::string_view limit, std::string_view kind);
    static double opsCostMs(double ops, double canvasCommands) {
        return canvasCommands * canvasCommandCostMs + ops * opCostMs;
    }
    static bool isDeferrable(std::string_view kind);

    void settle(double now);
    double windowUsed(int64_t bucket) const;
    size_t slot(int64_t bucket);
    double windowStart(double now) const;

    bool operator==(const CpuBudget&) const = default;

private:
    int64_t bucketOf(double t) const;
};

}  // namespace bw
