/*
 * Runs one widget by joining an engine, a validator and a renderer, and ends them together. make
 * chooses where the renderer comes from and returns null unless setUp obtained both a renderer and
 * a validator; setUp takes pooled parts where the options allow, connects the callbacks, and only
 * then starts the engine and loads the page. Later changes move to the host's executor through
 * onExecutor, while diagnostics, the stopped label and the engine pointer have locks of their own
 * for readers on other threads. destroy runs its steps once and may give the renderer and
 * validator back for reuse.
 */
#include "WidgetSandbox/hosting/WidgetHost.h"

#include <algorithm>
#include <cmath>

#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "WidgetSandbox/hosting/EnginePool.h"
#include "WidgetSandbox/hosting/HostingSettings.h"
#include "WidgetSandbox/hosting/ValidatorPool.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"

namespace bw {

namespace {

// Reached through a function: the renderer's library installs its defaults from a static
// initialiser, which may run before this file's.
struct LinkedRenderer {
    // Guards both functions below, which are installed and read from different places: make reads
    // the factory, destroy the recycler.
    std::mutex lock;
    WidgetHost::DefaultRendererFactory factory;
    // Answers true when it has taken the renderer over; destroy then leaves the renderer alone.
    WidgetHost::RendererRecycler recycler;
};

// Built on first use and never freed, so it works from another library's static initialiser and
// while the process exits.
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

    // The target is copied under the lock and called outside it, so a slow target or one that
    // reports again does not block or deadlock here.
    void call(std::string_view code, std::string_view detail) {
        Target target;
        {
            std::lock_guard lock(lock_);
            if (!armed_) {
                // The earliest 256 entries are kept; later ones are dropped until the host arms
                // the forwarder.
                if (buffered_.size() < maxBuffered) buffered_.emplace_back(code, detail);
                return;
            }
            target = target_;
        }
        if (target) target(std::string(code), std::string(detail));
    }

    // Replays the kept entries in order on the calling thread. The target must not be empty, as
    // the replay calls it without a check.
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

// A finite value below minHeight is raised to it; infinity and NaN give 600.
double clampedMaxHeight(double maximum) {
    return std::isfinite(maximum) ? std::max(maximum, WidgetHost::minHeight) : 600;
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
    // The fallback is looked up only when the caller brings neither a shell nor a factory. The
    // process settings come before the linked renderer.
    if (!shell && !rendererFactory) {
        fallback = ProcessSettings<HostingSettings>::current()->defaultRenderer;
        if (!fallback) {
            std::lock_guard lock(linkedRenderer().lock);
            fallback = linkedRenderer().factory;
        }
    }
    // Without a renderer or a validator there is nothing safe to show: no host.
    if ((!shell || !shell->renderer) && !rendererFactory && !fallback) return nullptr;
    // With pools on, the decision is left to setUp, since the pool may hold a validator or have a
    // maker of its own.
    if (!options.pools && !WidgetValidators::maker()) return nullptr;
    if (!executor) executor = WidgetExecutor::make();
    // Construction takes two steps because setUp uses weak_from_this and shared_from_this, which
    // work only once the shared_ptr exists.
    auto host = std::make_shared<WidgetHost>(Token{}, std::move(html), std::move(theme), width, std::move(options),
                                             std::move(executor));
    host->setUp(std::move(resources), std::move(rendererFactory), std::move(fallback), std::move(shell));
    if (!host->validator_ || !host->renderer_) return nullptr;
    return host;
}

// The parameters are moved from early in this list, so maxHeight_ and config_ read the members
// options_ and theme_. Those two must therefore be declared earlier in the class, as members are
// initialised in declaration order.
WidgetHost::WidgetHost(Token, std::string html, WidgetTheme theme, double width, Options options,
                       std::shared_ptr<WidgetExecutor> executor)
    : executor_(std::move(executor)),
      html_(std::move(html)),
      options_(std::move(options)),
      createdAt_(Clock::current().mediaTime()),
      maxHeight_(clampedMaxHeight(options_.maximumHeight)),
      theme_(std::move(theme)),
      config_(width, 300, mainScreenScale(), theme_.colorScheme == WidgetTheme::ColorScheme::dark ? "dark" : "light") {
    // Empty factories and null results are skipped, so the later loops can call every channel
    // without a check.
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
    // Starts from the owner's wish alone; the window state is combined with it in setVisible and
    // setInWindow.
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

// Reports failure by returning early with renderer_ or validator_ empty, which make checks. The
// callbacks are connected before the engine starts and the page loads, so that nothing either
// sends is missed.
void WidgetHost::setUp(std::shared_ptr<const SandboxResources> resources, RendererFactory rendererFactory,
                       DefaultRendererFactory fallback, std::optional<Shell> shell) {
    std::weak_ptr<WidgetHost> weak = weak_from_this();
    const std::string name = themeName();
    std::vector<std::string> poolParts;
    resources_ = resources;

    // A shell's renderer comes first, then the caller's factory, then the fallback, which make has
    // ensured is set when the other two are absent.
    if (shell && shell->renderer) {
        renderer_ = shell->renderer;
        poolParts.push_back("shell");
    } else if (rendererFactory) {
        renderer_ = rendererFactory(resources, name, viewport_.w);
    } else {
        auto made = fallback(resources, name, viewport_.w, options_);
        renderer_ = std::move(made.renderer);
        // A pooled renderer is loaded already: its `load` starts nothing again.
        if (made.pooled) poolParts.push_back("renderer");
    }
    if (!renderer_) return;
    typedOps_ = renderer_->acceptsTypedOps();

    // A shell's container is used as it stands; only a container made here is given the renderer's
    // view.
    if (shell && shell->container) {
        container_ = shell->container;
    } else {
        container_ = WidgetContainerView::make(viewport_.w, 300);
        container_->setChild(renderer_->view());
    }

    auto forwarder = std::make_shared<DiagForwarder>();
    auto forward = [forwarder](std::string_view code, std::string_view detail) { forwarder->call(code, detail); };
    if (options_.pools) {
        // An empty pool is no failure: validator_ stays null and the maker below is tried.
        if ((validator_ = ValidatorPool::shared().take(name))) {
            validator_->setOnDiag(forward);
            poolParts.push_back("validator");
        }
    }
    if (!validator_) {
        auto maker = WidgetValidators::maker();
        if (!maker) return;
        // The choice of thread matters again at the end: destroy recycles only a validator whose
        // thread is a shared one.
        auto thread = options_.sharedValidatorThread ? WidgetValidators::sharedThreadForNextValidator() : nullptr;
        validator_ = maker(name, resources, std::move(thread), forward);
        if (!validator_) return;
    }

    std::shared_ptr<SandboxEngine> engine;
    if (options_.pools) {
        if ((engine = EnginePool::shared().take(options_.features, options_.engine))) poolParts.push_back("engine");
    }
    if (!engine) engine = SandboxEngineRoute::make(resources, options_.features, options_.engine);
    {
        // engine() reads this pointer from other threads.
        std::lock_guard lock(engineLock_);
        engine_ = std::move(engine);
    }

    std::string prewarmed;
    // Joins the parts that were ready beforehand: a caller's renderer with a pooled validator and
    // engine gives "validator+engine", and nothing pooled gives an empty string.
    for (const auto& part : poolParts) prewarmed += (prewarmed.empty() ? "" : "+") + part;
    state_.prewarmed = prewarmed;

    // Set for pooled and new validators alike, since a recycled one has served another widget.
    validator_->setAssetResolver(options_.assetResolver);
    validator_->setPolicy(options_.policy);

    if (options_.nativeScrolling)
        executor_->async([weak] {
            if (auto self = weak.lock())
                self->diag("native-scrolling",
                           "nativeScrolling is an experiment outside widget profile 1: only DEBUG or "
                           "BWIDGET_EXPERIMENTAL_SCROLLING builds honour it");
        });

    wireEngine();
    for (const auto& channel : sideChannels_) {
        channel->connect(renderer_);
        channel->setOnDiag([weak](const std::string& code, const std::string& detail) {
            if (auto self = weak.lock()) self->diag(code, detail);
        });
    }

    auto toDiag = [weak](const std::string& code, const std::string& detail) {
        if (auto self = weak.lock()) self->diag(code, detail);
    };
    // From here validator diagnostics reach the host; those kept so far are replayed now.
    forwarder->arm(toDiag);
    renderer_->setOnDiag(toDiag);

    // The executor is captured weakly because a recycled renderer can outlive this host and would
    // otherwise keep its executor alive. This comes before the theme and load calls below, which
    // may already need to schedule work.
    if (auto* scheduled = dynamic_cast<ScheduledRenderer*>(renderer_.get())) {
        std::weak_ptr<WidgetExecutor> executor = executor_;
        scheduled->scheduleAsync = [executor](ScheduledRenderer::Block block) {
            if (auto strong = executor.lock()) strong->async(std::move(block));
        };
        scheduled->scheduleAfter = [executor](double delay, ScheduledRenderer::Block block) {
            if (auto strong = executor.lock()) strong->after(delay, std::move(block));
        };
        scheduled->scheduleIsCurrent = [executor] {
            auto strong = executor.lock();
            return strong ? strong->isCurrent() : isMainThread();
        };
        scheduled->scheduleUrgent = [executor](ScheduledRenderer::Block block) {
            if (auto strong = executor.lock()) strong->urgent(std::move(block));
        };
        scheduled->scheduleIsMain = [executor] {
            auto strong = executor.lock();
            return !strong || strong->isMain();
        };
    }

    // The factories are given the theme name when they make a renderer, but a shell's renderer
    // already exists and has to be told.
    if (shell) {
        if (executor_->isMain() || executor_->isCurrent())
            renderer_->setTheme(name);
        else
            executor_->async([renderer = renderer_, name] { renderer->setTheme(name); });
    }

    container_->setOnWindowChange([weak](bool inWindow) {
        if (auto self = weak.lock()) self->setInWindow(inWindow);
    });

    sendToRenderer(theme_.messageJSON());
    sendToRenderer(options_.contentSafeArea.messageJSON());
    // The raw value is placed in the JSON unescaped, so a policy name must not contain quotes or
    // backslashes.
    sendToRenderer("{\"type\":\"policy\",\"policy\":\"" + std::string(rawValue(options_.policy)) + "\"}");

    // Set before load, because the page's ready message arrives through this handler.
    renderer_->setOnMessage([weak](const std::string& text) {
        if (auto self = weak.lock()) self->handleRendererMessage(text);
    });

    {
        // state_ is the working copy and published_ the one diagnostics() reads under the lock;
        // this first copy makes the prewarmed label visible at once.
        std::lock_guard lock(publishLock_);
        published_ = state_;
    }

    // With a private executor the load is posted to it from here, unless the caller is already on
    // it. Otherwise the page is loaded directly as the last step of the set-up.
    bool loadNow = true;
    if (!executor_->isMain() && !executor_->isCurrent()) {
        loadNow = false;
        executor_->async([renderer = renderer_] { renderer->load(); });
    }
    if (options_.startBeforeRendererReady) {
        if (!engineStarted_) {
            // Set along with the start, so that the engine is started once and setData knows to
            // pass new data on.
            engineStarted_ = true;
            engine_->start(html_, config_);
        }
    } else if (options_.parallelBoot) {
        // Only warms the engine up; the widget's HTML and config_ are not handed over here.
        engine_->prewarm();
    }
    validator_->warmStylesheets(styleBlocks(html_));
    if (loadNow) renderer_->load();
}

// Ties the validator to the engine now held; its posts keep their order on the validator's thread.
void WidgetHost::wireEngine() {
    // The mode is set explicitly on or off, so a pooled validator does not depend on the engine it
    // last worked with.
    validator_->thread()->async([validator = validator_, on = engine_->runtimeFeatures().count("binaryOps") > 0] {
        validator->useNativeModel(on);
    });
    engine_->setDelegate(shared_from_this());
    // Charges the validator's CPU time to the widget's engine. The weak pointer keeps a validator
    // that goes back to the pool from holding on to a finished engine.
    validator_->setCpuSink([engine = std::weak_ptr<SandboxEngine>(engine_)](double ms) {
        if (auto strong = engine.lock()) strong->chargeValidator(ms);
    });
    // The hook owns a copy of the channel list, so it needs no access to the host when the engine
    // calls it.
    engine_->setAfterBoot([channels = sideChannels_](QuickJSContext& context) {
        for (const auto& channel : channels) channel->install(context);
    });
}

// Returns its own reference, so the engine stays alive through a call made off the executor, as in
// morph and evaluateInWidget.
std::shared_ptr<SandboxEngine> WidgetHost::engine() const {
    std::lock_guard lock(engineLock_);
    return engine_;
}

std::string WidgetHost::themeName() const {
    return theme_.colorScheme == WidgetTheme::ColorScheme::dark ? "dark" : "light";
}

// Milliseconds: a clock that went from 12.0 to 12.25 seconds gives 250.
double WidgetHost::sinceCreation() const { return (Clock::current().mediaTime() - createdAt_) * 1000; }

// Off the main thread the step is only queued, so a caller must not count on it having run when
// this returns.
void WidgetHost::onMain(std::function<void()> step) {
    if (isMainThread())
        step();
    else
        MainQueue::shared()->async(std::move(step));
}

// A copy of what was last published; changes to state_ show up only after the next publish.
WidgetDiagnostics WidgetHost::diagnostics() const {
    std::lock_guard lock(publishLock_);
    return published_;
}

int64_t WidgetHost::frameCount() const { return frameCount_.load(); }

std::string WidgetHost::stoppedLabel() const {
    std::lock_guard lock(labelLock_);
    return stoppedLabel_;
}

void WidgetHost::setStoppedLabel(std::string label) {
    std::lock_guard lock(labelLock_);
    stoppedLabel_ = std::move(label);
}

void WidgetHost::setVisible(bool visible) {
    // A false answer means the call was passed on to the executor, where this method runs again
    // from the top. The other setters and destroy use the same pattern, so the lines below it
    // touch the host's state on the executor only.
    if (!onExecutor([visible](WidgetHost& self) { self.setVisible(visible); })) return;
    ownerVisible_ = visible;
    // Both conditions must hold: a widget its owner shows but whose container is outside a window
    // counts as hidden.
    config_.visible = visible && inWindow_;
    engine_->setVisible(config_.visible);
    for (const auto& channel : sideChannels_) channel->setVisible(ownerVisible_ && inWindow_);
}

void WidgetHost::setInWindow(bool inWindow) {
    if (!onExecutor([inWindow](WidgetHost& self) { self.setInWindow(inWindow); })) return;
    // The two flags are kept apart, so returning to a window restores whatever the owner last
    // asked for.
    inWindow_ = inWindow;
    config_.visible = ownerVisible_ && inWindow_;
    engine_->setVisible(config_.visible);
    for (const auto& channel : sideChannels_) channel->setVisible(ownerVisible_ && inWindow_);
}

void WidgetHost::setTheme(const std::string& name) { setTheme(WidgetTheme::fromScheme(name)); }

void WidgetHost::setTheme(WidgetTheme theme) {
    if (!onExecutor([theme](WidgetHost& self) { self.setTheme(theme); })) return;
    if (destroyed_) return;
    theme_ = std::move(theme);
    const std::string name = themeName();
    // config_ is kept current as well, because it is what an engine receives when it starts.
    config_.theme = name;
    config_.themeParams = theme_.params;
    renderer_->setTheme(name);
    sendToRenderer(theme_.messageJSON());
    // The validator answers a theme change with ops of its own, which go to the renderer through
    // afterValidation. The name is captured by value, as the step may run after this call has
    // returned.
    runValidation([name](WidgetHost& self) {
        std::string ops = self.validator_->setTheme(name);
        self.afterValidation([self = self.shared_from_this(), ops] {
            // The ops are already JSON text and are inserted as they are: "[]" becomes
            // {"type":"ops","ops":[]}.
            self->sendToRenderer("{\"type\":\"ops\",\"ops\":" + ops + "}");
        });
    });
    engine_->theme(name, theme_.params);
}

void WidgetHost::setContentSafeArea(WidgetContentSafeArea area) {
    if (!onExecutor([area](WidgetHost& self) { self.setContentSafeArea(area); })) return;
    if (destroyed_) return;
    config_.contentSafeArea = area;
    sendToRenderer(area.messageJSON());
    engine_->contentSafeArea(area);
}

void WidgetHost::setData(WidgetData data) {
    if (!onExecutor([data](WidgetHost& self) { self.setData(data); })) return;
    if (destroyed_) return;
    config_.data = data;
    // Before the start, storing the data in config_ is enough, since start passes it along.
    if (engineStarted_) engine_->setData(std::move(data));
}

// Needs no hop to the executor. The completion may be empty and is otherwise called on the main
// queue.
void WidgetHost::morph(std::string html, std::function<void(bool)> completion) {
    engine()->morph(std::move(html), [completion = std::move(completion)](bool ok) {
        if (completion) MainQueue::shared()->async([completion, ok] { completion(ok); });
    });
}

// On the executor the completion goes straight to the renderer; from elsewhere the request is
// posted and the answer comes back on the main queue. A host that is destroyed or gone answers
// with no image instead of staying silent.
void WidgetHost::snapshot(Renderer::SnapshotCompletion completion) {
    if (executor_->isCurrent()) {
        if (destroyed_) {
            if (completion) completion(std::nullopt);
            return;
        }
        renderer_->snapshot(std::move(completion));
        return;
    }
    auto onMainQueue = [completion](std::optional<Image> image) {
        if (completion) MainQueue::shared()->async([completion, image = std::move(image)] { completion(image); });
    };
    executor_->async([weak = weak_from_this(), onMainQueue] {
        auto self = weak.lock();
        if (!self || self->destroyed_) {
            onMainQueue(std::nullopt);
            return;
        }
        self->renderer_->snapshot(onMainQueue);
    });
}

void WidgetHost::moveToMain(WidgetExecutor::Block block) { executor_->moveToMain(std::move(block)); }

void WidgetHost::destroy() {
    if (!onExecutor([](WidgetHost& self) { self.destroy(); })) return;
    if (destroyed_) return;
    // Set before any part is stopped, so that a further destroy or a late theme, data or safe area
    // change returns early.
    destroyed_ = true;
    engine_->stop("terminated");
    for (const auto& channel : sideChannels_) channel->destroy();
    // Handlers are removed before the renderer may be recycled, so that its next user's messages
    // cannot reach this host.
    renderer_->setOnMessage(nullptr);
    renderer_->setOnDiag(nullptr);
    RendererRecycler recycler;
    if (options_.pools && options_.recyclesRenderers) {
        // The same order as for the factory in make: process settings first, then the linked
        // renderer's recycler.
        recycler = ProcessSettings<HostingSettings>::current()->rendererRecycler;
        if (!recycler) {
            std::lock_guard lock(linkedRenderer().lock);
            recycler = linkedRenderer().recycler;
        }
    }
    // A renderer the recycler does not take ends here; one lent by a pool may still go back to it
    // from its own `destroy`, as the default renderer does when the options ask for recycling.
    if (!recycler || !recycler(renderer_)) renderer_->destroy();
    // A query still waiting gets an error, as the renderer has just been given up.
    resolvePendingQuery("{\"error\":\"dead\"}", std::nullopt);
    {
        std::lock_guard lock(validatorLock_);
        // Marked before the recycling below, after which another host may be using the validator.
        validatorReleased_ = true;
    }
    if (options_.pools && WidgetValidators::isShared(validator_->thread())) ValidatorPool::shared().recycle(validator_);
    // The widget's console lines go with it, even while the application still holds the host.
    std::vector<WidgetDiagnostics::LogLine>().swap(state_.logs);
    // Published after the logs are cleared, so that the copy read by diagnostics() no longer holds
    // them either.
    publish();
}

void WidgetHost::evaluateInWidget(std::string script, std::function<void(std::optional<std::string>)> completion) {
    engine()->evaluateTrusted(std::move(script), [completion = std::move(completion)](std::optional<std::string> result) {
        if (completion) MainQueue::shared()->async([completion, result = std::move(result)] { completion(result); });
    });
}

void WidgetHost::evaluateInRenderer(std::string script, std::function<void(std::string)> completion) {
    // Off the executor the call is posted there with a completion that returns on the main queue;
    // on the executor the completion is called directly from the renderer's answer.
    if (!executor_->isCurrent()) {
        auto onMainQueue = [completion](std::string result) {
            if (completion) MainQueue::shared()->async([completion, result = std::move(result)] { completion(result); });
        };
        executor_->async([weak = weak_from_this(), script = std::move(script), onMainQueue] {
            if (auto self = weak.lock()) self->evaluateInRenderer(script, onMainQueue);
        });
        return;
    }
    renderer_->evaluate(script, [completion = std::move(completion)](std::optional<std::string> result) {
        // A missing result becomes the text null, so the completion always receives a string.
        if (completion) completion(result.value_or("null"));
    });
}

// Finds the contents of up to four style elements by plain text search, without parsing the HTML.
// A tag left unclosed ends the search, and the blocks found so far are returned.
std::vector<std::string> WidgetHost::styleBlocks(std::string_view html) {
    std::string lower(html);
    // Lower-casing byte by byte keeps the length, so positions found in the copy are valid in the
    // original, whose own spelling is returned. The unsigned char parameter matters because
    // tolower is undefined for negative values.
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
        // For <STYLE>b{}</STYLE>, close is 6 and end is 10, so 3 characters are taken from
        // position 7: b{}.
        blocks.emplace_back(html.substr(close + 1, end - close - 1));
        // 7 is the length of "</style", so the next search starts just behind it.
        from = end + 7;
    }
    return blocks;
}

}  // namespace bw
