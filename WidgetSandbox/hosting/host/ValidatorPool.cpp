/*
 * Keeps ready validators in the core's idle list and moves them between hosts and that list. A
 * take pops one and may queue a refill on the main queue, while prewarming or setting the target
 * refills on the calling thread. Recycling goes through the validator's own thread, which cleans
 * it before it becomes idle again.
 */
#include "WidgetSandbox/hosting/host/ValidatorPool.h"

namespace bw {

ValidatorPool& ValidatorPool::shared() {
    // The pointer is never deleted, so the pool outlives static destruction; holding it in a
    // shared_ptr is what lets `shared_from_this` work.
    static auto* pool = new std::shared_ptr<ValidatorPool>(make(SandboxResources::shared()));
    return **pool;
}

std::shared_ptr<ValidatorPool> ValidatorPool::make(std::shared_ptr<const SandboxResources> resources,
                                                   WidgetValidatorMaker maker) {
    return std::make_shared<ValidatorPool>(Token{}, std::move(resources), std::move(maker));
}

ValidatorPool::ValidatorPool(Token, std::shared_ptr<const SandboxResources> resources, WidgetValidatorMaker maker)
    : maker_(std::move(maker)), core_(std::move(resources)) {}

WidgetValidatorMaker ValidatorPool::maker() const { return maker_ ? maker_ : WidgetValidators::maker(); }

int64_t ValidatorPool::targetSize() const { return core_.targetSize(); }

void ValidatorPool::setTargetSize(int64_t size) {
    core_.setTargetSize(size);
    // Lowering the target discards nothing: with 4 idle and a new target of 2, the refill loop
    // simply does not run.
    refill();
}

std::shared_ptr<const SandboxResources> ValidatorPool::resources() const { return core_.resources(); }

void ValidatorPool::setResources(std::shared_ptr<const SandboxResources> resources) {
    core_.setResources(std::move(resources));
}

int64_t ValidatorPool::created() const { return core_.created(); }
int64_t ValidatorPool::taken() const { return core_.taken(); }
int64_t ValidatorPool::hits() const { return core_.hits(); }
int64_t ValidatorPool::count() const { return core_.count(); }

int64_t ValidatorPool::recycled() const {
    return core_.locked([&] { return recycled_; });
}

void ValidatorPool::prewarm(int64_t count) {
    core_.raiseTargetSize(count);
    refill();
}

void ValidatorPool::refill() {
    auto make = maker();
    if (!make) return;
    core_.refill("validator-create", [&] {
        // Resources are read anew for each creation, so a change made during a refill applies to
        // the next validator.
        auto validator = make("light", core_.resources(), WidgetValidators::sharedThreadForNextValidator(),
                              [](std::string_view, std::string_view) {});
        if (!validator) return false;
        core_.admitCreated(std::move(validator));
        return true;
    });
}

std::shared_ptr<WidgetValidator> ValidatorPool::take(const std::string& theme) {
    // The captured `self` keeps the pool, and so its core, alive until the queued refill has run.
    auto validator = core_.take(nullptr, [self = shared_from_this()] { self->refill(); });
    if (validator && theme != "light") validator->thread()->async([validator, theme] { validator->reset(theme); });
    return validator;
}

void ValidatorPool::recycle(std::shared_ptr<WidgetValidator> validator) {
    if (!validator) return;
    int64_t idle = core_.count();
    int64_t target = core_.targetSize();
    // With a target of 3, a validator is accepted at 5 idle and dropped at 6; with a target of 0,
    // one is kept only if none is idle.
    bool room = target > 0 ? idle < 2 * target : idle == 0;
    if (!room) return;
    validator->thread()->async([self = shared_from_this(), validator] {
        // The old host's diagnostics are cut off before the reset, and admission comes last so
        // that `take` cannot hand out a validator still being reset.
        validator->setOnDiag([](std::string_view, std::string_view) {});
        validator->reset("light");
        self->core_.admitReturned(validator, self->recycled_);
    });
}

// The returned list is discarded after the lock is released, dropping the pool's references on the
// calling thread.
void ValidatorPool::drain() { core_.takeAll(); }

}  // namespace bw
