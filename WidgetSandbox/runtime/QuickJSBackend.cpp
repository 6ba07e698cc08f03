#include "WidgetSandbox/runtime/QuickJSBackend.h"

#include <atomic>

#include "WidgetSandbox/runtime/box/qjsbox_host.h"

namespace bw {

namespace {
std::atomic<QuickJSBackend> defaultBackend{QuickJSBackend::native};
}

std::optional<QuickJSBackend> quickJSBackend(std::string_view raw) {
    if (raw == "native") return QuickJSBackend::native;
    if (raw == "boxed") return QuickJSBackend::boxed;
    return std::nullopt;
}

std::string_view rawValue(QuickJSBackend backend) {
    return backend == QuickJSBackend::boxed ? "boxed" : "native";
}

QuickJSBackend defaultQuickJSBackend() { return defaultBackend.load(std::memory_order_relaxed); }

void setDefaultQuickJSBackend(QuickJSBackend backend) {
    defaultBackend.store(backend, std::memory_order_relaxed);
}

bool isBoxedAvailable() {
    return qjsbox_build_optimized();
}

}  // namespace bw
