/*
 * Meters CPU time in a ring of ten buckets that together span the quota window, and carries what
 * does not fit as debt. record charges a task up to the room left and adds the rest to debtMs,
 * which settle moves into later buckets as room appears. decide defers a task once window and debt
 * use up the quota, and the times of those deferrals feed throttledFor and shouldKill. record,
 * used and decide settle first, so their sums rest on debt already placed.
 */
#include "WidgetSandbox/engine/CpuBudget.h"

#include <algorithm>
#include <cmath>

namespace bw {

namespace {
constexpr double kEmpty = -std::numeric_limits<double>::infinity();
}

// A window of 10000 ms gives buckets of 1000 ms. A window below 10 ms, or NaN, gives 1 ms, so the
// divisions by bucketMs never meet zero.
CpuBudget::CpuBudget(double cpuLimitMs, double cpuQuotaMs, double cpuQuotaWindowMs, double cpuKillAfterMs)
    : cpuLimitMs(cpuLimitMs),
      cpuQuotaMs(cpuQuotaMs),
      windowMs(cpuQuotaWindowMs),
      cpuKillAfterMs(cpuKillAfterMs),
      bucketMs(std::isnan(cpuQuotaWindowMs) ? 1 : std::max(cpuQuotaWindowMs / buckets, 1.0)) {
    starts.fill(kEmpty);
    ms.fill(0);
}

int64_t CpuBudget::bucketOf(double t) const {
    // Media clock times are finite and bucketMs is at least 1; clamp anyway so a wild time
    // cannot make the conversion undefined.
    const double q = std::floor(t / bucketMs);
    if (!(q > -9.2e18)) return std::numeric_limits<int64_t>::min() / 2;
    if (q > 9.2e18) return std::numeric_limits<int64_t>::max() / 2;
    return static_cast<int64_t>(q);
}

size_t CpuBudget::slot(int64_t bucket) {
    // The remainder keeps the sign of the dividend, so bucket -3 first gives -3 and then index 7.
    const size_t i = static_cast<size_t>(((bucket % buckets) + buckets) % buckets);
    const double start = static_cast<double>(bucket) * bucketMs;
    // The slot still holds an earlier lap of the ring, so its old time is dropped before reuse.
    if (starts[i] != start) {
        starts[i] = start;
        ms[i] = 0;
    }
    return i;
}

double CpuBudget::windowUsed(int64_t bucket) const {
    const double from = static_cast<double>(bucket - (buckets - 1)) * bucketMs;
    double total = 0;
    for (size_t i = 0; i < buckets; ++i)
        if (starts[i] >= from) total += ms[i];
    return total;
}

double CpuBudget::windowStart(double now) const {
    return static_cast<double>(bucketOf(now) - (buckets - 1)) * bucketMs;
}

void CpuBudget::settle(double now) {
    const int64_t n = bucketOf(now);
    if (debtMs > 0) {
        // Debt can only land once older time leaves the window. With a quota of 100, 100 used in
        // bucket 0 and a debt of 30, buckets 1 to 9 have no room and bucket 10 takes the 30.
        const int64_t end = std::min(settled + 20, n);
        for (int64_t b = settled + 1; b <= end && debtMs > 0; ++b) {
            const double room = cpuQuotaMs - windowUsed(b);
            const double d = std::min(room, debtMs);
            if (d > 0) {
                ms[slot(b)] += d;
                debtMs -= d;
            }
        }
        if (settled + 20 < n) debtMs = 0;  // debt not placed within 20 buckets is forgiven
    }
    if (settled < n) settled = n;
}

void CpuBudget::record(std::string_view, double cpuMs, double now) {
    settle(now);
    const int64_t n = bucketOf(now);
    const size_t i = slot(n);
    // Written this way round so that NaN is turned away too.
    if (!(cpuMs > 0)) return;
    // With a quota of 100 and 90 used, a task of 30 puts 10 in the bucket and 20 in debt. Debt is
    // capped at one quota.
    const double room = cpuQuotaMs - windowUsed(n) - debtMs;
    const double e = room >= 0 ? std::min(room, cpuMs) : 0;
    ms[i] += e;
    debtMs = std::min(debtMs + cpuMs - e, cpuQuotaMs);
}

double CpuBudget::used(double now) {
    settle(now);
    return windowUsed(bucketOf(now)) + debtMs;
}

// Kinds outside this list, such as "event", are told to run even when the quota is spent.
bool CpuBudget::isDeferrable(std::string_view kind) {
    for (std::string_view k : {"timer", "frame", "viewport", "resize", "theme", "bridge"})
        if (kind == k) return true;
    return false;
}

CpuDecision CpuBudget::decide(std::string_view kind, double now) {
    settle(now);
    const int64_t n = bucketOf(now);
    const bool over = cpuQuotaMs - (windowUsed(n) + debtMs) <= 0;
    if (!over || !isDeferrable(kind)) return CpuDecision::run(cpuLimitMs);

    // A deferral within windowMs of the last one continues the same throttled stretch; after a
    // longer gap a new stretch begins. Negative means none yet.
    if (throttledSince < 0 || now - lastThrottleAt > windowMs) throttledSince = now;
    lastThrottleAt = now;

    const double from = static_cast<double>(n - (buckets - 1)) * bucketMs;
    std::optional<double> oldest;
    for (size_t i = 0; i < buckets; ++i)
        if (ms[i] > 0 && starts[i] >= from && (!oldest || starts[i] < *oldest)) oldest = starts[i];
    // The oldest charged bucket leaves the window one window after its start: with 1000 ms
    // buckets, one that starts at 3000 is out at 13000. The next line keeps the retry in the
    // future.
    double retry = oldest ? *oldest + windowMs : now + bucketMs;
    if (retry <= now) retry = now + bucketMs;
    return CpuDecision::defer_(retry);
}

double CpuBudget::throttledFor(double now) const {
    if (throttledSince < 0 || now - lastThrottleAt > windowMs) return 0;
    return now - throttledSince;
}

bool CpuBudget::shouldKill(double now) const {
    // Zero, a negative value or NaN turns killing off.
    if (!(cpuKillAfterMs > 0)) return false;
    return cpuKillAfterMs <= throttledFor(now);
}

std::optional<std::string> CpuBudget::queryLimitHit(int64_t queries, double queryMs) {
    // The limit itself is still allowed: 128 queries pass and 129 give "count", which also wins
    // when both limits are exceeded.
    if (queries > queryLimit) return "count";
    if (queryMs > queryBudgetMs) return "time";
    return std::nullopt;
}

std::string CpuBudget::queryLimitReason(std::string_view limit, std::string_view kind) {
    if (limit == "count")
        return "Layout query limit exceeded: more than " + std::to_string(queryLimit) + " layout queries in one " +
               std::string(kind) + " task";
    return "Layout query limit exceeded: host queries blocked the renderer for more than " +
           std::to_string(static_cast<int>(queryBudgetMs)) + " ms in one " + std::string(kind) + " task";
}

}  // namespace bw
