/*
 * Converts the engine choice to and from its text through one table, so both directions agree, and
 * answers which backend the current process settings name and whether the boxed build is
 * optimised.
 */
#include "WidgetSandbox/runtime/QuickJSBackend.h"

#include "WidgetSandbox/runtime/box/qjsbox_host.h"
#include "platform/ProcessSettings.h"
#include "platform/RawTable.h"

namespace bw {

namespace {
constexpr RawTable<QuickJSBackend, 2> backends{{{QuickJSBackend::native, "native"}, {QuickJSBackend::boxed, "boxed"}}};
}  // namespace

std::optional<QuickJSBackend> quickJSBackendFromRaw(std::string_view raw) { return fromRawText(backends, raw); }
std::string_view rawValue(QuickJSBackend backend) { return rawText(backends, backend); }

QuickJSBackend defaultQuickJSBackend() { return ProcessSettings<RuntimeSettings>::current()->defaultBackend; }

bool isBoxedAvailable() {
    return qjsbox_build_optimized();
}

}  // namespace bw
