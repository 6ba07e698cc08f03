/*
 * Converts sandbox policies to and from their raw text through one shared table, so both
 * directions agree, and builds a CPU budget from the four CPU settings of a config.
 */
#include "WidgetSandbox/engine/SandboxConfig.h"

#include "WidgetSandbox/engine/CpuBudget.h"
#include "platform/RawTable.h"

namespace bw {

namespace {
constexpr RawTable<SandboxPolicy, 2> policies{{{SandboxPolicy::compat, "compat"}, {SandboxPolicy::strict, "strict"}}};
}  // namespace

std::string_view rawValue(SandboxPolicy policy) { return rawText(policies, policy); }
std::optional<SandboxPolicy> sandboxPolicyFromRaw(std::string_view raw) { return fromRawText(policies, raw); }

CpuBudget::CpuBudget(const SandboxConfig& config)
    : CpuBudget(config.cpuLimitMs, config.cpuQuotaMs, config.cpuQuotaWindowMs, config.cpuKillAfterMs) {}

}  // namespace bw
