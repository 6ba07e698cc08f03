// The host's construction: where its renderer, container, validator and engine come from, and how
// they are wired to it. It runs on the caller's thread, before the host is shared.
#include "WidgetSandbox/hosting/host/WidgetHost.h"

#include <algorithm>
#include <cmath>

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "WidgetSandbox/hosting/host/EnginePool.h"
#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/host/ValidatorPool.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"

namespace bw {

namespace {

// Reached through a function: the renderer's library installs its defaults from a static
// initialiser, which may run before this file's.
struct LinkedRenderer {
    std::mutex lock;
    WidgetHost::DefaultRendererFactory factory;
    WidgetHost::RendererRecycler recycler;
};

LinkedRenderer& linkedRenderer() {
    static auto* made = new LinkedRenderer();
    return *made;
}

// The validator's diagnostic callback before the host is wired: whatever arrives early (a bundle
// that failed to load) is kept and replayed once the host arms it, instead of being lost.
class DiagForwarder {
public:
    using Target = std::function<void(const std::string&, const std::string&)>;
    static constexpr size_t maxBuffered = 256;

    void call(std::string_view code, std::string_view detail) {
        Target target;
        {
            std::lock_guard lock(lock_);
            if (!armed_) {
                if (buffered_.size() < maxBuffered) buffered_.emplace_back(code, detail);
                return;
            }
            target = target_;
        }
        if (target) target(std::string(code), std::string(detail));
    }

    void arm(Target target) {
        std::vector<std::pair<std::string, std::string>> early;
        {
            std::lock_guard lock(lock_);
            armed_ = true;
            target_ = target;
            early.swap(buffered_);
        }
        for (auto& [code, detail] : early) target(code, detail);
    }

private:
    std::mutex lock_;
    bool armed_ = false;
    Target target_;
    std::vector<std::pair<std::string, std::string>> buffered_;
};

double clampedMaxHeight(double maximum) {
    return std::isfinite(maximum) ? std::max(maximum, WidgetHost::minHeight) : 600;
}

// Sets the five scheduling callbacks of a renderer that asks for the executor, in their declared
// order. Each holds the executor weakly, so a renderer that outlives its host keeps nothing alive.
void handExecutor(ScheduledRenderer& scheduled, std::weak_ptr<WidgetExecutor> executor) {
    scheduled.scheduleAsync = [executor](ScheduledRenderer::Block block) {
        if (auto strong = executor.lock()) strong->async(std::move(block));
    };
    scheduled.scheduleAfter = [executor](double delay, ScheduledRenderer::Block block) {
        if (auto strong = executor.lock()) strong->after(delay, std::move(block));
    };
    scheduled.scheduleIsCurrent = [executor] {
        auto strong = executor.lock();
        return strong ? strong->isCurrent() : isMainThread();
    };
    scheduled.scheduleUrgent = [executor](ScheduledRenderer::Block block) {
        if (auto strong = executor.lock()) strong->urgent(std::move(block));
    };
    scheduled.scheduleIsMain = [executor] {
        auto strong = executor.lock();
        return !strong || strong->isMain();
    };
}

}  // namespace

void installLinkedRenderer(WidgetHost::DefaultRendererFactory factory, WidgetHost::RendererRecycler recycler) {
    auto& linked = linkedRenderer();
    std::lock_guard lock(linked.lock);
    linked.factory = std::move(factory);
    linked.recycler = std::move(recycler);
}

std::shared_ptr<WidgetHost> WidgetHost::make(std::string html, const std::string& themeName, double width,
                                             Options options, std::shared_ptr<const SandboxResources> resources,
                                             RendererFactory rendererFactory, std::shared_ptr<WidgetExecutor> executor,
                                             std::optional<Shell> shell) {
    return make(std::move(html), WidgetTheme::fromScheme(themeName), width, std::move(options), std::move(resources),
                std::move(rendererFactory), std::move(executor), std::move(shell));
}

std::shared_ptr<WidgetHost> WidgetHost::make(std::string html, WidgetTheme theme, double width, Options options,
                                             std::shared_ptr<const SandboxResources> resources,
                                             RendererFactory rendererFactory, std::shared_ptr<WidgetExecutor> executor,
                                             std::optional<Shell> shell) {
    DefaultRendererFactory fallback;
    if (!shell && !rendererFactory) {
        fallback = ProcessSettings<HostingSettings>::current()->defaultRenderer;
        if (!fallback) {
            std::lock_guard lock(linkedRenderer().lock);
            fallback = linkedRenderer().factory;
        }
    }
    // Without a renderer or a validator there is nothing safe to show: no host.
    if ((!shell || !shell->renderer) && !rendererFactory && !fallback) return nullptr;
    if (!options.pools && !WidgetValidators::maker()) return nullptr;
    if (!executor) executor = WidgetExecutor::make();
    auto host = std::make_shared<WidgetHost>(Token{}, std::move(html), std::move(theme), width, std::move(options),
                                             std::move(executor));
    host->setUp(std::move(resources), std::move(rendererFactory), std::move(fallback), std::move(shell));
    if (!host->link_ || !host->validator_) return nullptr;
    return host;
}

WidgetHost::WidgetHost(Token, std::string html, WidgetTheme theme, double width, Options options,
                       std::shared_ptr<WidgetExecutor> executor)
    : executor_(std::move(executor)),
      html_(std::move(html)),
      options_(std::move(options)),
      createdAt_(Clock::current().mediaTime()),
      maxHeight_(clampedMaxHeight(options_.maximumHeight)),
      board_(WidgetReportBoard::make(executor_)),
      theme_(std::move(theme)),
      config_(width, 300, mainScreenScale(), theme_.colorScheme == WidgetTheme::ColorScheme::dark ? "dark" : "light") {
    for (const auto& factory : options_.sideChannels)
        if (auto channel = factory ? factory() : nullptr) sideChannels_.push_back(std::move(channel));
    ownerVisible_ = options_.visible;
    viewport_ = {width, 300, config_.devicePixelRatio};

    config_.memoryLimitBytes = options_.memoryLimitBytes;
    config_.cpuLimitMs = options_.cpuLimitMs;
    config_.cpuQuotaMs = options_.cpuQuotaMs;
    config_.cpuQuotaWindowMs = options_.cpuQuotaWindowMs;
    config_.cpuKillAfterMs = options_.cpuKillAfterMs;
    config_.mainThreadQuotaMs = options_.mainThreadQuotaMs;
    config_.maxTimers = options_.maxTimers;
    config_.visible = options_.visible;
    config_.features = options_.features;
    config_.policy = options_.policy;
    config_.themeParams = theme_.params;
    config_.locale = options_.locale;
    config_.contentSafeArea = options_.contentSafeArea;
    config_.storage = options_.storage;
    config_.data = options_.data;
    config_.context = options_.context;
}

WidgetHost::~WidgetHost() = default;

// Obtains renderer, container, validator and engine (ready-made where the options and pools allow),
// wires them to the host and starts the page loading. On the caller's thread, before the host is
// shared; what it sets up is the executor's from then on.
void WidgetHost::setUp(std::shared_ptr<const SandboxResources> resources, RendererFactory rendererFactory,
                       DefaultRendererFactory fallback, std::optional<Shell> shell) {
    std::weak_ptr<WidgetHost> weak = weak_from_this();
    std::vector<std::string> poolParts;
    resources_ = std::move(resources);

    auto renderer = makeRenderer(rendererFactory, fallback, shell, poolParts);
    if (!renderer) return;
    link_ = std::make_unique<WidgetPageLink>(executor_, renderer);
    if (shell && shell->container) {
        container_ = shell->container;
    } else {
        container_ = WidgetContainerView::make(viewport_.w, 300);
        container_->setChild(renderer->view());
    }

    auto forwarder = std::make_shared<DiagForwarder>();
    if (!makeValidator([forwarder](std::string_view code, std::string_view detail) { forwarder->call(code, detail); },
                       poolParts))
        return;
    route_ = WidgetReportRoute::make(executor_, validator_, options_.asyncValidation);
    auto engine = makeEngine(poolParts);
    {
        std::lock_guard lock(engineLock_);
        engine_ = std::move(engine);
    }

    std::string prewarmed;
    for (const auto& part : poolParts) prewarmed += (prewarmed.empty() ? "" : "+") + part;
    board_->begin(
        std::move(prewarmed),
        [weak](const WidgetDiagnostics& state) {
            auto self = weak.lock();
            if (self && self->onChangeOnExecutor) self->onChangeOnExecutor(state);
        },
        [weak](const WidgetDiagnostics& state) {
            auto self = weak.lock();
            if (self && self->onChange) self->onChange(state);
        });

    validator_->setAssetResolver(options_.assetResolver);
    validator_->setPolicy(options_.policy);

    // Nothing in this library scrolls natively: the option is recorded and has no other effect.
    if (options_.nativeScrolling)
        executor_->async([weak] {
            if (auto self = weak.lock())
                self->diag("native-scrolling",
                           "nativeScrolling is an experiment outside widget profile 1 that no build of this "
                           "library implements; the option is ignored");
        });

    wireEngine();
    auto toDiag = [weak](const std::string& code, const std::string& detail) {
        if (auto self = weak.lock()) self->diag(code, detail);
    };
    for (const auto& channel : sideChannels_) {
        channel->connect(renderer);
        channel->setOnDiag(toDiag);
    }
    forwarder->arm(toDiag);
    wireRenderer(shell.has_value());
    boot();
}

std::shared_ptr<Renderer> WidgetHost::makeRenderer(const RendererFactory& factory,
                                                   const DefaultRendererFactory& fallback,
                                                   const std::optional<Shell>& shell,
                                                   std::vector<std::string>& poolParts) {
    if (shell && shell->renderer) {
        poolParts.push_back("shell");
        return shell->renderer;
    }
    if (factory) return factory(resources_, themeName(), viewport_.w);
    auto made = fallback(resources_, themeName(), viewport_.w, options_);
    // A pooled renderer is loaded already: its `load` starts nothing again.
    if (made.pooled) poolParts.push_back("renderer");
    return std::move(made.renderer);
}

bool WidgetHost::makeValidator(WidgetValidator::Diagnostic forward, std::vector<std::string>& poolParts) {
    if (options_.pools) {
        if ((validator_ = ValidatorPool::shared().take(themeName()))) {
            validator_->setOnDiag(forward);
            poolParts.push_back("validator");
            return true;
        }
    }
    auto maker = WidgetValidators::maker();
    if (!maker) return false;
    auto thread = options_.sharedValidatorThread ? WidgetValidators::sharedThreadForNextValidator() : nullptr;
    validator_ = maker(themeName(), resources_, std::move(thread), forward);
    return validator_ != nullptr;
}

std::shared_ptr<SandboxEngine> WidgetHost::makeEngine(std::vector<std::string>& poolParts) {
    if (options_.pools) {
        if (auto engine = EnginePool::shared().take(options_.features, options_.engine)) {
            poolParts.push_back("engine");
            return engine;
        }
    }
    return SandboxEngineRoute::make(resources_, options_.features, options_.engine);
}

// The renderer's diagnostics, the executor's callbacks for a renderer that asks for them, its theme
// (for a shell made ahead of time), the container's window reports, the first page messages and the
// page's messages back.
void WidgetHost::wireRenderer(bool fromShell) {
    std::weak_ptr<WidgetHost> weak = weak_from_this();
    const auto& renderer = link_->renderer();
    renderer->setOnDiag([weak](const std::string& code, const std::string& detail) {
        if (auto self = weak.lock()) self->diag(code, detail);
    });

    if (auto* scheduled = link_->capabilities().scheduled) handExecutor(*scheduled, executor_);

    if (fromShell) {
        if (executor_->isMain() || executor_->isCurrent())
            renderer->setTheme(themeName());
        else
            executor_->async([renderer, name = themeName()] { renderer->setTheme(name); });
    }

    container_->setOnWindowChange([weak](bool inWindow) {
        if (auto self = weak.lock()) self->setInWindow(inWindow);
    });

    link_->hold(theme_.messageJSON());
    link_->hold(options_.contentSafeArea.messageJSON());
    link_->hold("{\"type\":\"policy\",\"policy\":\"" + std::string(rawValue(options_.policy)) + "\"}");

    renderer->setOnMessage([weak](const std::string& text) {
        if (auto self = weak.lock()) self->handleRendererMessage(text);
    });
}

// Loads the page (on the executor when it has a queue of its own), and starts or prewarms the
// engine when the options ask for that before the page is ready.
void WidgetHost::boot() {
    const auto& renderer = link_->renderer();
    bool loadNow = true;
    if (!executor_->isMain() && !executor_->isCurrent()) {
        loadNow = false;
        executor_->async([renderer] { renderer->load(); });
    }
    if (options_.startBeforeRendererReady) {
        engineStarted_ = true;
        engine_->start(html_, config_);
    } else if (options_.parallelBoot) {
        engine_->prewarm();
    }
    validator_->warmStylesheets(styleBlocks(html_));
    if (loadNow) renderer->load();
}

WidgetHost::RendererRecycler WidgetHost::rendererRecycler() {
    if (auto recycler = ProcessSettings<HostingSettings>::current()->rendererRecycler) return recycler;
    std::lock_guard lock(linkedRenderer().lock);
    return linkedRenderer().recycler;
}

std::vector<std::string> WidgetHost::styleBlocks(std::string_view html) {
    std::string lower(html);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::vector<std::string> blocks;
    size_t from = 0;
    while (blocks.size() < 4) {
        size_t open = lower.find("<style", from);
        if (open == std::string::npos) break;
        size_t close = lower.find('>', open);
        if (close == std::string::npos) break;
        size_t end = lower.find("</style", close + 1);
        if (end == std::string::npos) break;
        blocks.emplace_back(html.substr(close + 1, end - close - 1));
        from = end + 7;
    }
    return blocks;
}

}  // namespace bw
