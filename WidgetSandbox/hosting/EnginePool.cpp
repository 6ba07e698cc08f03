/*
 * Keeps engines made ahead of need for one pairing of features and backend, so that a host can
 * take one at once. refill copies the settings under the lock, makes and prewarms an engine
 * outside it, then checks that the settings still match before storing it. take pops an idle
 * engine and posts a refill to the main queue; a change of features or backend drains the old
 * engines first and then refills on the calling thread.
 */
#include "WidgetSandbox/hosting/EnginePool.h"

#include "platform/MainQueue.h"

namespace bw {

EnginePool& EnginePool::shared() {
    // Never destroyed: refills may still be posted while the process exits.
    static auto* pool = new std::shared_ptr<EnginePool>(make(SandboxResources::shared()));
    return **pool;
}

std::shared_ptr<EnginePool> EnginePool::make(std::shared_ptr<const SandboxResources> resources, EngineMaker maker) {
    if (!maker)
        maker = [](std::shared_ptr<const SandboxResources> resources, const std::set<std::string>& features,
                   QuickJSBackend backend) { return SandboxEngine::make(std::move(resources), features, backend); };
    // Shared ownership is required, because scheduleRefill calls shared_from_this.
    return std::make_shared<EnginePool>(Token{}, std::move(resources), std::move(maker));
}

EnginePool::EnginePool(Token, std::shared_ptr<const SandboxResources> resources, EngineMaker maker)
    : maker_(std::move(maker)), resources_(std::move(resources)), backend_(defaultQuickJSBackend()) {}

int64_t EnginePool::targetSize() const {
    std::lock_guard lock(lock_);
    return targetSize_;
}

void EnginePool::setTargetSize(int64_t size) {
    {
        std::lock_guard lock(lock_);
        // Lowering the target stops no idle engine: with 3 idle and a target of 1, the surplus
        // stays until taken or drained.
        targetSize_ = size;
    }
    refill();
}

std::shared_ptr<const SandboxResources> EnginePool::resources() const {
    std::lock_guard lock(lock_);
    return resources_;
}

void EnginePool::setResources(std::shared_ptr<const SandboxResources> resources) {
    std::lock_guard lock(lock_);
    resources_ = std::move(resources);
}

std::set<std::string> EnginePool::features() const {
    std::lock_guard lock(lock_);
    return features_;
}

void EnginePool::setFeatures(std::set<std::string> features) {
    {
        std::lock_guard lock(lock_);
        // An unchanged set must not throw away engines already warmed.
        if (features == features_) return;
        features_ = std::move(features);
    }
    drain();
    refill();
}

QuickJSBackend EnginePool::backend() const {
    std::lock_guard lock(lock_);
    return backend_;
}

void EnginePool::setBackend(QuickJSBackend backend) {
    {
        std::lock_guard lock(lock_);
        if (backend == backend_) return;
        backend_ = backend;
    }
    drain();
    refill();
}

int64_t EnginePool::created() const {
    std::lock_guard lock(lock_);
    return created_;
}

int64_t EnginePool::taken() const {
    std::lock_guard lock(lock_);
    return taken_;
}

int64_t EnginePool::hits() const {
    std::lock_guard lock(lock_);
    return hits_;
}

int64_t EnginePool::count() const {
    std::lock_guard lock(lock_);
    return int64_t(idle_.size());
}

void EnginePool::prewarm(int64_t count) {
    {
        std::lock_guard lock(lock_);
        // Only raises the target: with 2 set, prewarm(1) keeps 2 and prewarm(4) makes it 4.
        targetSize_ = std::max(targetSize_, count);
    }
    refill();
}

void EnginePool::refill() {
    for (;;) {
        std::shared_ptr<const SandboxResources> resources;
        std::set<std::string> features;
        QuickJSBackend backend;
        {
            std::lock_guard lock(lock_);
            if (int64_t(idle_.size()) >= targetSize_) return;
            resources = resources_;
            features = features_;
            backend = backend_;
        }
        auto engine = maker_(resources, features, backend);
        // A failed make ends the run instead of looping; a later take, prewarm or setter tries
        // again.
        if (!engine) return;
        engine->prewarm();
        std::lock_guard lock(lock_);
        // A feature or backend change while this engine was made: it no longer fits the pool.
        if (features != features_ || backend != backend_) {
            // Stopped without being counted in created_; the next round copies the new settings.
            engine->stop("terminated");
            continue;
        }
        idle_.push_back(std::move(engine));
        ++created_;
    }
}

// Null on a miss, and the caller makes its own engine. Misses count as well: 5 takes with 3 hits
// leave taken_ at 5 and hits_ at 3.
std::shared_ptr<SandboxEngine> EnginePool::take(const std::set<std::string>& features, QuickJSBackend backend) {
    std::shared_ptr<SandboxEngine> engine;
    {
        std::lock_guard lock(lock_);
        ++taken_;
        if (features == features_ && backend == backend_ && !idle_.empty()) {
            engine = std::move(idle_.back());
            idle_.pop_back();
            ++hits_;
        }
    }
    scheduleRefill();
    return engine;
}

void EnginePool::drain() {
    std::vector<std::shared_ptr<SandboxEngine>> engines;
    {
        std::lock_guard lock(lock_);
        // Swapped out under the lock, so that the engines are stopped without holding it.
        engines.swap(idle_);
    }
    for (const auto& engine : engines) engine->stop("terminated");
}

void EnginePool::scheduleRefill() {
    {
        std::lock_guard lock(lock_);
        if (refillScheduled_ || int64_t(idle_.size()) >= targetSize_) return;
        refillScheduled_ = true;
    }
    MainQueue::shared()->async([self = shared_from_this()] {
        {
            std::lock_guard lock(self->lock_);
            // Cleared before refilling, so that a take during the refill can post another one.
            self->refillScheduled_ = false;
        }
        self->refill();
    });
}

}  // namespace bw
