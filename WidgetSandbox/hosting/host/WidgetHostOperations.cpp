// The host's public operations and properties. Each that changes state moves to the executor first
// (`onExecutor`); `morph` and `evaluateInWidget` go straight to the engine, which takes calls from
// any thread; completions run on the main thread.
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/host/ValidatorPool.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace bw {

// Two names only: a scheme other than `dark` reads as "light".
std::string WidgetHost::themeName() const {
    return theme_.colorScheme == WidgetTheme::ColorScheme::dark ? "dark" : "light";
}

// The clock's difference times 1000, so 0.25 on the clock reads as 250. The page's milestones
// (ready, first content, rendered) are measured with it.
double WidgetHost::sinceCreation() const { return (Clock::current().mediaTime() - createdAt_) * 1000; }

// On the main thread the step runs before this returns, so callers must be ready for it to take
// effect at once; from elsewhere it is queued and runs later.
void WidgetHost::onMain(std::function<void()> step) {
    if (isMainThread())
        step();
    else
        MainQueue::shared()->async(std::move(step));
}

WidgetDiagnostics WidgetHost::diagnostics() const { return board_->published(); }

int64_t WidgetHost::frameCount() const { return frameCount_.load(); }

// The label has its own lock instead of the executor, and is returned as a copy so that nothing
// refers to it once the lock is released.
std::string WidgetHost::stoppedLabel() const {
    std::lock_guard lock(labelLock_);
    return stoppedLabel_;
}

void WidgetHost::setStoppedLabel(std::string label) {
    std::lock_guard lock(labelLock_);
    stoppedLabel_ = std::move(label);
}

void WidgetHost::setVisible(bool visible) {
    // Off the executor, `onExecutor` hands the block over and returns false; the same method then
    // runs again there and passes this line. The fields below are touched only on that second
    // pass.
    if (!onExecutor([visible](WidgetHost& self) { self.setVisible(visible); })) return;
    ownerVisible_ = visible;
    // Visible needs both the owner's wish and a window: shown by the owner but out of the window
    // gives false. Keeping `ownerVisible_` apart lets `setInWindow` restore the wish when the
    // window returns.
    config_.visible = visible && inWindow_;
    engine_->setVisible(config_.visible);
    for (const auto& channel : sideChannels_) channel->setVisible(ownerVisible_ && inWindow_);
}

void WidgetHost::setInWindow(bool inWindow) {
    if (!onExecutor([inWindow](WidgetHost& self) { self.setInWindow(inWindow); })) return;
    inWindow_ = inWindow;
    // The same rule from the other side: entering a window does not show a widget that its owner
    // has hidden.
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
    // The config is kept up to date as well, because `pageReady` starts the engine from it: a
    // theme set before the page is ready is the one the engine boots with.
    config_.theme = name;
    config_.themeParams = theme_.params;
    link_->renderer()->setTheme(name);
    sendToRenderer(theme_.messageJSON());
    // The validator has to learn the new theme too, and it answers with ops for the page. They are
    // made in the validation step and sent from the following one; `name` is captured by value
    // because this call has returned by then.
    runValidation([name](WidgetHost& self) {
        std::string ops = self.validator_->setTheme(name);
        self.afterValidation([self = self.shared_from_this(), ops] {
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
    // Before the engine starts the data stays in `config_` alone, and `engine_->start` receives it
    // from there.
    if (engineStarted_) engine_->setData(std::move(data));
}

void WidgetHost::morph(std::string html, std::function<void(bool)> completion) {
    engine()->morph(std::move(html), [completion = std::move(completion)](bool ok) {
        if (completion) MainQueue::shared()->async([completion, ok] { completion(ok); });
    });
}

// Called on the executor, the completion goes straight to the renderer; called from elsewhere, it
// is wrapped so that it runs on the main queue.
void WidgetHost::snapshot(Renderer::SnapshotCompletion completion) {
    if (executor_->isCurrent()) {
        if (destroyed_) {
            if (completion) completion(std::nullopt);
            return;
        }
        link_->renderer()->snapshot(std::move(completion));
        return;
    }
    auto onMainQueue = [completion](std::optional<Image> image) {
        if (completion) MainQueue::shared()->async([completion, image = std::move(image)] { completion(image); });
    };
    // The weak reference keeps a waiting snapshot from prolonging the host's life. A host that is
    // gone or destroyed by then still answers, with no image.
    executor_->async([weak = weak_from_this(), onMainQueue] {
        auto self = weak.lock();
        if (!self || self->destroyed_) {
            onMainQueue(std::nullopt);
            return;
        }
        self->link_->renderer()->snapshot(onMainQueue);
    });
}

void WidgetHost::moveToMain(WidgetExecutor::Block block) { executor_->moveToMain(std::move(block)); }

void WidgetHost::destroy() {
    if (!onExecutor([](WidgetHost& self) { self.destroy(); })) return;
    if (destroyed_) return;
    // Set before the teardown, so a second `destroy` returns early, as do later theme, safe area
    // and data changes.
    destroyed_ = true;
    // Closed first: from here on the link drops messages to the page and answers a newly prepared
    // query as dead.
    link_->close();
    engine_->stop("terminated");
    for (const auto& channel : sideChannels_) channel->destroy();
    const auto& renderer = link_->renderer();
    // The callbacks are cleared before the renderer is offered to the recycler, so a renderer that
    // lives on no longer reports to this host.
    renderer->setOnMessage(nullptr);
    renderer->setOnDiag(nullptr);
    RendererRecycler recycler = options_.pools && options_.recyclesRenderers ? rendererRecycler() : nullptr;
    // A renderer the recycler does not take ends here; one lent by a pool may still go back to it
    // from its own `destroy`, as the default renderer does when the options ask for recycling.
    if (!recycler || !recycler(renderer)) renderer->destroy();
    // A query may still hold the engine's thread in `ask`; this answer lets it go on without
    // sitting out the timeout.
    resolvePendingQuery("{\"error\":\"dead\"}", std::nullopt);
    route_->release();
    if (options_.pools && WidgetValidators::isShared(validator_->thread())) ValidatorPool::shared().recycle(validator_);
    // The widget's console lines go with it, even while the application still holds the host.
    board_->close();
}

void WidgetHost::evaluateInWidget(std::string script, std::function<void(std::optional<std::string>)> completion) {
    engine()->evaluateTrusted(std::move(script), [completion = std::move(completion)](std::optional<std::string> result) {
        if (completion) MainQueue::shared()->async([completion, result = std::move(result)] { completion(result); });
    });
}

void WidgetHost::evaluateInRenderer(std::string script, std::function<void(std::string)> completion) {
    if (!executor_->isCurrent()) {
        // The wrapper moves the answer to the main queue. The second pass below runs on the
        // executor and uses it as its completion.
        auto onMainQueue = [completion](std::string result) {
            if (completion) MainQueue::shared()->async([completion, result = std::move(result)] { completion(result); });
        };
        executor_->async([weak = weak_from_this(), script = std::move(script), onMainQueue] {
            if (auto self = weak.lock()) self->evaluateInRenderer(script, onMainQueue);
        });
        return;
    }
    link_->renderer()->evaluate(script, [completion = std::move(completion)](std::optional<std::string> result) {
        // A script without a result is reported as the text "null", so the completion receives a
        // string either way.
        if (completion) completion(result.value_or("null"));
    });
}

}  // namespace bw
