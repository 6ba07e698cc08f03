/*
 * Narrows a `WidgetHost` to what its callers read: `WidgetDiagnostics` published by the host pass
 * through `hostReport` before they reach a caller's hook.
 */
#include "WidgetSandbox/hosting/app/WidgetHostAdapter.h"

namespace bw {

HostReport hostReport(const WidgetDiagnostics& d) {
    HostReport report;
    report.height = d.height;
    report.rendered = d.rendered;
    report.firstContentMs = d.firstContentMs;
    // Only whether a value is present is passed on, not the value itself.
    report.dead = d.dead.has_value();
    report.resizeAnchor = d.resizeAnchor;
    return report;
}

void WidgetHostAdapter::setOnChangeOnExecutor(std::function<void(const HostReport&)> onChange) {
    // An empty function must clear the host's hook: wrapped in the lambda it would look set, and
    // calling it would throw `std::bad_function_call`.
    if (!onChange) {
        host_->onChangeOnExecutor = nullptr;
        return;
    }
    host_->onChangeOnExecutor = [onChange = std::move(onChange)](const WidgetDiagnostics& d) {
        onChange(hostReport(d));
    };
}

void WidgetHostAdapter::setOnChange(std::function<void(const HostReport&)> onChange) {
    if (!onChange) {
        host_->onChange = nullptr;
        return;
    }
    host_->onChange = [onChange = std::move(onChange)](const WidgetDiagnostics& d) { onChange(hostReport(d)); };
}

void WidgetHostAdapter::snapshot(std::function<void(std::optional<Snapshot>)> completion) {
    host_->snapshot([completion = std::move(completion)](std::optional<Image> image) {
        if (!completion) return;
        if (!image || image->width <= 0 || image->height <= 0) {
            completion(std::nullopt);
            return;
        }
        // Read before the image is moved from, since `pixels` may be empty afterwards.
        const auto bytes = static_cast<std::int64_t>(image->pixels.size());
        completion(Snapshot{std::make_shared<Image>(std::move(*image)), bytes});
    });
}

}  // namespace bw
