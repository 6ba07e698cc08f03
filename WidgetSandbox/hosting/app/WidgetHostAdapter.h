// A real widget host seen through the small host interface of the bubble and the preparer: each
// operation goes straight to the host, and its diagnostics are reduced to the figures they read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/bubble/PreparableHost.h"

namespace bw {

HostReport hostReport(const WidgetDiagnostics& diagnostics);

class WidgetHostAdapter final : public BubbleHost {
public:
    // A snapshot as the bubble keeps it: the image (a `bw::Image`) and its size in bytes.
    using Snapshot = std::pair<std::shared_ptr<void>, std::int64_t>;

    explicit WidgetHostAdapter(std::shared_ptr<WidgetHost> host) : host_(std::move(host)) {}

    const std::shared_ptr<WidgetHost>& host() const { return host_; }

    HostReport diagnostics() const override { return hostReport(host_->diagnostics()); }
    // Set on the host's executor (the preparer does), where the host calls it.
    void setOnChangeOnExecutor(std::function<void(const HostReport&)> onChange) override;
    void destroy() override { host_->destroy(); }
    void setVisible(bool visible) override { host_->setVisible(visible); }
    void setTheme(const WidgetTheme& theme) override { host_->setTheme(theme); }
    void setContentSafeArea(const WidgetContentSafeArea& area) override { host_->setContentSafeArea(area); }
    void morph(const std::string& html, std::function<void(bool)> completion) override {
        host_->morph(html, std::move(completion));
    }
    void moveToMain(std::function<void()> continuation) override { host_->moveToMain(std::move(continuation)); }
    // Set on the main thread, where the host calls it.
    void setOnChange(std::function<void(const HostReport&)> onChange) override;

    // The renderer's picture of the widget; none without one (or an empty one). The completion
    // runs on whichever thread the renderer answers.
    void snapshot(std::function<void(std::optional<Snapshot>)> completion);

private:
    const std::shared_ptr<WidgetHost> host_;
};

}  // namespace bw
