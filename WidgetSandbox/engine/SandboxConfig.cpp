#include "WidgetSandbox/engine/SandboxConfig.h"

#include "WidgetSandbox/engine/CpuBudget.h"

namespace bw {

std::string_view rawValue(SandboxPolicy policy) { return policy == SandboxPolicy::Compat ? "compat" : "strict"; }

std::optional<SandboxPolicy> sandboxPolicyFromRaw(std::string_view raw) {
    if (raw == "compat") return SandboxPolicy::Compat;
    if (raw == "strict") return SandboxPolicy::Strict;
    return std::nullopt;
}

CpuBudget::CpuBudget(const SandboxConfig& config)
    : CpuBudget(config.cpuLimitMs, config.cpuQuotaMs, config.cpuQuotaWindowMs, config.cpuKillAfterMs) {}

}  // namespace bw
