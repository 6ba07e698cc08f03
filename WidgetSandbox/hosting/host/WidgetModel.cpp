/*
 * Builds a host with its own executor and ties its lifetime to the model's. Diagnostics flow one
 * way, from the host's `onChange` into the observable, and destroying the model destroys the host
 * even if others still hold a reference to it.
 */
#include "WidgetSandbox/hosting/host/WidgetModel.h"

namespace bw {

std::unique_ptr<WidgetModel> WidgetModel::make(std::string html, const std::string& themeName, double width,
                                               WidgetHost::Options options, WidgetHost::RendererFactory rendererFactory,
                                               std::shared_ptr<const SandboxResources> resources) {
    return make(std::move(html), WidgetTheme::fromScheme(themeName), width, std::move(options),
                std::move(rendererFactory), std::move(resources));
}

std::unique_ptr<WidgetModel> WidgetModel::make(std::string html, WidgetTheme theme, double width,
                                               WidgetHost::Options options, WidgetHost::RendererFactory rendererFactory,
                                               std::shared_ptr<const SandboxResources> resources) {
    std::unique_ptr<WidgetModel> model(new WidgetModel());
    model->host_ = WidgetHost::make(std::move(html), std::move(theme), width, std::move(options),
                                    resources ? std::move(resources) : SandboxResources::shared(),
                                    std::move(rendererFactory), WidgetExecutor::make());
    // The half-built model is dropped here; its destructor therefore has to accept a null `host_`.
    if (!model->host_) return nullptr;
    // The callback holds the observable weakly and the model not at all, so a change reported
    // after the model is gone is ignored.
    model->host_->onChange = [weak = std::weak_ptr(model->diagnostics_)](const WidgetDiagnostics& diagnostics) {
        if (auto observable = weak.lock()) observable->set(diagnostics);
    };
    return model;
}

WidgetModel::~WidgetModel() {
    // Releasing the reference would not be enough, since views may share the host; `destroy` ends
    // it explicitly.
    if (host_) host_->destroy();
}

}  // namespace bw
