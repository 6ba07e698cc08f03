// Shared by the widget host suites: a host over a fixture engine with a recording renderer and a
// pass-through validator.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "platform/ProcessSettings.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/hosting/MainLoop.h"
#include "tests/hosting/PassValidator.h"
#include "tests/hosting/RecordingRenderer.h"

namespace bw::test {

// Installs the main queue and, for its life, a maker of pass-through validators that keeps the last
// one made; a diagnostic passed as `earlyDiag` is raised while the validator is being made.
struct HostFixture {
    std::shared_ptr<PassValidator> validator;
    std::shared_ptr<RecordingRenderer> renderer = std::make_shared<RecordingRenderer>();
    std::optional<std::pair<std::string, std::string>> earlyDiag;
    std::vector<std::shared_ptr<SandboxEngine>> engines;

    // Fresh hosting settings for the fixture's life, with the maker of pass-through validators.
    std::optional<SettingsScope<HostingSettings>> settings;

    HostFixture() {
        HostingSettings made;
        made.validatorMaker = [this](std::string_view, std::shared_ptr<const SandboxResources>,
                                     std::shared_ptr<JSThread> thread, WidgetValidator::Diagnostic onDiag) {
            validator = std::make_shared<PassValidator>(std::move(thread), onDiag);
            if (earlyDiag) onDiag(earlyDiag->first, earlyDiag->second);
            return validator;
        };
        settings.emplace(std::move(made));
    }
    // Each engine is released on its own thread and waited for, so the process cannot end while an
    // engine's thread is still freeing its context (leak checks at exit would see it half freed).
    ~HostFixture() {
        settings.reset();
        runMainPending();
        for (auto& engine : engines) releaseOnItsThread(std::move(engine));
    }

    std::shared_ptr<WidgetHost> make(WidgetHost::Options options = {}, std::string html = "<p>hi</p>",
                                     std::shared_ptr<const SandboxResources> resources = fixtureResources()) {
        auto made = renderer;
        auto host = WidgetHost::make(std::move(html), "light", 320, std::move(options), std::move(resources),
                                     [made](auto, const std::string&, double) { return made; }, WidgetExecutor::make());
        if (host) engines.push_back(host->engine());
        return host;
    }

    // Log lines, as "level:text", that begin with `prefix`.
    static std::vector<std::string> logsStarting(const WidgetHost& host, const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& line : host.diagnostics().logs)
            if (std::string whole = line.level + ":" + line.text; whole.rfind(prefix, 0) == 0) found.push_back(whole);
        return found;
    }

    // The messages of one type the renderer was sent.
    std::vector<std::string> sentOfType(const std::string& type) const {
        std::vector<std::string> found;
        for (const auto& message : renderer->sent())
            if (message.rfind("{\"type\":\"" + type + "\"", 0) == 0) found.push_back(message);
        return found;
    }
};

}  // namespace bw::test
