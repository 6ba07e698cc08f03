/*
 * Keeps idle engines that match the pool's current features, backend and route. `refill` makes and
 * prewarms engines through the maker and admits them to the core; `take` hands them out and leaves
 * a refill to follow. A change of features or backend drains the pool and refills it, while a
 * change of route is noticed at the start of `refill` and `take`.
 */
#include "WidgetSandbox/hosting/host/EnginePool.h"

#include "WidgetSandbox/engine/SandboxEngineRoute.h"

namespace bw {

EnginePool& EnginePool::shared() {
    // Never destroyed: refills may still be posted while the process exits.
    static auto* pool = [] {
        auto* made = new std::shared_ptr<EnginePool>(make(SandboxResources::shared()));
        // Once the application routes engines elsewhere (through the service, or back), the idle
        // engines of the old route end at once rather than living until the next take.
        SandboxEngineRoute::addObserver([shared = *made] { shared->drain(); });
        return made;
    }();
    return **pool;
}

std::shared_ptr<EnginePool> EnginePool::make(std::shared_ptr<const SandboxResources> resources, EngineMaker maker) {
    if (!maker)
        maker = [](std::shared_ptr<const SandboxResources> resources, const std::set<std::string>& features,
                   QuickJSBackend backend) { return SandboxEngineRoute::make(std::move(resources), features, backend); };
    // `Token` is private, so `make_shared` can use the public constructor while callers are
    // steered here; `take` needs the pool to be owned by a shared pointer for `shared_from_this`.
    return std::make_shared<EnginePool>(Token{}, std::move(resources), std::move(maker));
}

EnginePool::EnginePool(Token, std::shared_ptr<const SandboxResources> resources, EngineMaker maker)
    : maker_(std::move(maker)),
      core_(std::move(resources)),
      backend_(defaultQuickJSBackend()),
      remote_(SandboxEngineRoute::remoteFactory() != nullptr) {}

void EnginePool::dropEnginesOfAnotherRoute() {
    bool remote = SandboxEngineRoute::remoteFactory() != nullptr;
    // The exchange under the lock lets one caller see each change: going from false to true, the
    // first caller drains and the next finds true already stored. The drain itself runs after the
    // lock is released.
    if (core_.locked([&] { return std::exchange(remote_, remote) != remote; })) drain();
}

int64_t EnginePool::targetSize() const { return core_.targetSize(); }

void EnginePool::setTargetSize(int64_t size) {
    core_.setTargetSize(size);
    refill();
}

std::shared_ptr<const SandboxResources> EnginePool::resources() const { return core_.resources(); }

void EnginePool::setResources(std::shared_ptr<const SandboxResources> resources) {
    core_.setResources(std::move(resources));
}

std::set<std::string> EnginePool::features() const {
    return core_.locked([&] { return features_; });
}

void EnginePool::setFeatures(std::set<std::string> features) {
    bool changed = core_.locked([&] {
        if (features == features_) return false;
        features_ = std::move(features);
        return true;
    });
    if (!changed) return;
    // The new set is stored before draining. An engine still being made for the old set then fails
    // the admission check in `refill`, instead of slipping into the pool after the drain. An equal
    // set returns above and keeps the idle engines.
    drain();
    refill();
}

QuickJSBackend EnginePool::backend() const {
    return core_.locked([&] { return backend_; });
}

void EnginePool::setBackend(QuickJSBackend backend) {
    bool changed = core_.locked([&] { return std::exchange(backend_, backend) != backend; });
    if (!changed) return;
    drain();
    refill();
}

int64_t EnginePool::created() const { return core_.created(); }
int64_t EnginePool::taken() const { return core_.taken(); }
int64_t EnginePool::hits() const { return core_.hits(); }
int64_t EnginePool::count() const { return core_.count(); }

void EnginePool::prewarm(int64_t count) {
    core_.raiseTargetSize(count);
    refill();
}

void EnginePool::refill() {
    dropEnginesOfAnotherRoute();
    core_.refill("engine-create", [this] {
        auto resources = core_.resources();
        // Named, not a structured binding: the check below captures them.
        auto wanted = core_.locked([&] { return std::pair(features_, backend_); });
        const auto& features = wanted.first;
        const auto backend = wanted.second;
        auto engine = maker_(resources, features, backend);
        if (!engine) return false;
        // Prewarming comes before admission, so an engine cannot be taken from the pool half
        // ready.
        engine->prewarm();
        // A feature or backend change while this engine was made: it no longer fits the pool.
        if (!core_.admitCreated(engine, [&] { return features == features_ && backend == backend_; }))
            engine->stop("terminated");
        // True even when the engine was just stopped as unfit; false is kept for a maker that gave
        // none.
        return true;
    });
}

std::shared_ptr<SandboxEngine> EnginePool::take(const std::set<std::string>& features, QuickJSBackend backend) {
    dropEnginesOfAnotherRoute();
    // The test compares the request with the pool's settings, not with each engine. That suffices
    // because changed settings drain the pool and `refill` turns away engines made for old ones.
    // The refill block holds the pool alive until it has run.
    return core_.take([&] { return features == features_ && backend == backend_; },
                      [self = shared_from_this()] { self->refill(); });
}

void EnginePool::drain() {
    for (const auto& engine : core_.takeAll()) engine->stop("terminated");
}

}  // namespace bw
