// One host owned on the main thread for the application's views: its diagnostics republished as an
// observable value, and the host destroyed with the model. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "WidgetSandbox/hosting/host/Observable.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"

namespace bw {

class WidgetModel final {
public:
    static WidgetHost::Options defaultOptions() { return WidgetHost::Options(); }

    // None when the host cannot be made. `resources` defaults to the process's shared resources.
    static std::unique_ptr<WidgetModel> make(std::string html, WidgetTheme theme, double width,
                                             WidgetHost::Options options, WidgetHost::RendererFactory rendererFactory,
                                             std::shared_ptr<const SandboxResources> resources = nullptr);
    static std::unique_ptr<WidgetModel> make(std::string html, const std::string& themeName, double width,
                                             WidgetHost::Options options, WidgetHost::RendererFactory rendererFactory,
                                             std::shared_ptr<const SandboxResources> resources = nullptr);
    ~WidgetModel();
    WidgetModel(const WidgetModel&) = delete;
    WidgetModel& operator=(const WidgetModel&) = delete;

    Observable<WidgetDiagnostics>& diagnostics() { return *diagnostics_; }
    const std::shared_ptr<WidgetHost>& host() const { return host_; }
    void setTheme(WidgetTheme theme) { host_->setTheme(std::move(theme)); }
    void setTheme(const std::string& name) { host_->setTheme(name); }

private:
    WidgetModel() = default;

    std::shared_ptr<Observable<WidgetDiagnostics>> diagnostics_ = std::make_shared<Observable<WidgetDiagnostics>>();
    std::shared_ptr<WidgetHost> host_;
};

// What the application's view hierarchy embeds: the host's container, the same one every time.
class WidgetView final {
public:
    explicit WidgetView(std::shared_ptr<WidgetHost> host) : host_(std::move(host)) {}
    const std::shared_ptr<WidgetContainerView>& makeView() const { return host_->view(); }
    void updateView() const {}

private:
    std::shared_ptr<WidgetHost> host_;
};

}  // namespace bw
