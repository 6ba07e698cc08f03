#include "WidgetSandbox/runtime/QuickJSBackend.h"

#include <atomic>

#include "WidgetSandbox/runtime/box/qjsbox_host.h"
#include "platform/RawTable.h"

namespace bw {

namespace {
std::atomic<QuickJSBackend> defaultBackend{QuickJSBackend::native};
constexpr RawTable<QuickJSBackend, 2> backends{{{QuickJSBackend::native, "native"}, {QuickJSBackend::boxed, "boxed"}}};
}  // namespace

std::optional<QuickJSBackend> quickJSBackendFromRaw(std::string_view raw) { return fromRawText(backends, raw); }
std::string_view rawValue(QuickJSBackend backend) { return rawText(backends, backend); }

QuickJSBackend defaultQuickJSBackend() { return defaultBackend.load(std::memory_order_relaxed); }

void setDefaultQuickJSBackend(QuickJSBackend backend) {
    defaultBackend.store(backend, std::memory_order_relaxed);
}

bool isBoxedAvailable() {
    return qjsbox_build_optimized();
}

}  // namespace bw
