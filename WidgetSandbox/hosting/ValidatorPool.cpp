/*
 * Keeps idle validators, each in the "light" theme, and hands them out through take. New ones come
 * from refill, which runs on the caller's thread or, after a take, on the main queue. Used ones
 * return through recycle, which resets them on their own thread before they become idle again. The
 * lock guards the list, the counters and the settings, and is not held while a validator is made
 * or reset.
 */
#include "WidgetSandbox/hosting/ValidatorPool.h"

#include "platform/MainQueue.h"

namespace bw {

ValidatorPool& ValidatorPool::shared() {
    static auto* pool = new std::shared_ptr<ValidatorPool>(make(SandboxResources::shared()));
    return **pool;
}

std::shared_ptr<ValidatorPool> ValidatorPool::make(std::shared_ptr<const SandboxResources> resources,
                                                   WidgetValidatorMaker maker) {
    return std::make_shared<ValidatorPool>(Token{}, std::move(resources), std::move(maker));
}

ValidatorPool::ValidatorPool(Token, std::shared_ptr<const SandboxResources> resources, WidgetValidatorMaker maker)
    : maker_(std::move(maker)), resources_(std::move(resources)) {}

// The maker given at construction wins; otherwise the registered one is asked for on each call and
// not kept.
WidgetValidatorMaker ValidatorPool::maker() const { return maker_ ? maker_ : WidgetValidators::maker(); }

int64_t ValidatorPool::targetSize() const {
    std::lock_guard lock(lock_);
    return targetSize_;
}

void ValidatorPool::setTargetSize(int64_t size) {
    {
        std::lock_guard lock(lock_);
        targetSize_ = size;
    }
    refill();
}

std::shared_ptr<const SandboxResources> ValidatorPool::resources() const {
    std::lock_guard lock(lock_);
    return resources_;
}

void ValidatorPool::setResources(std::shared_ptr<const SandboxResources> resources) {
    std::lock_guard lock(lock_);
    resources_ = std::move(resources);
}

int64_t ValidatorPool::created() const {
    std::lock_guard lock(lock_);
    return created_;
}

int64_t ValidatorPool::taken() const {
    std::lock_guard lock(lock_);
    return taken_;
}

int64_t ValidatorPool::hits() const {
    std::lock_guard lock(lock_);
    return hits_;
}

int64_t ValidatorPool::recycled() const {
    std::lock_guard lock(lock_);
    return recycled_;
}

int64_t ValidatorPool::count() const {
    std::lock_guard lock(lock_);
    return int64_t(idle_.size());
}

void ValidatorPool::prewarm(int64_t count) {
    {
        std::lock_guard lock(lock_);
        targetSize_ = std::max(targetSize_, count);
    }
    refill();
}

void ValidatorPool::refill() {
    auto make = maker();
    // Without a maker the pool can still serve recycled validators.
    if (!make) return;
    for (;;) {
        std::shared_ptr<const SandboxResources> resources;
        {
            std::lock_guard lock(lock_);
            if (int64_t(idle_.size()) >= targetSize_) return;
            resources = resources_;
        }
        // Made with a handler that drops diagnostics; whoever takes the validator sets its own.
        auto validator = make("light", resources, WidgetValidators::sharedThreadForNextValidator(),
                              [](std::string_view, std::string_view) {});
        if (!validator) return;
        std::lock_guard lock(lock_);
        idle_.push_back(std::move(validator));
        ++created_;
    }
}

std::shared_ptr<WidgetValidator> ValidatorPool::take(const std::string& theme) {
    std::shared_ptr<WidgetValidator> validator;
    {
        std::lock_guard lock(lock_);
        ++taken_;
        if (!idle_.empty()) {
            validator = std::move(idle_.back());
            idle_.pop_back();
            ++hits_;
        }
    }
    // Posted before the validator is returned, so that work the caller then queues on that thread
    // comes after the reset.
    if (validator && theme != "light") validator->thread()->async([validator, theme] { validator->reset(theme); });
    scheduleRefill();
    return validator;
}

void ValidatorPool::recycle(std::shared_ptr<WidgetValidator> validator) {
    if (!validator) return;
    {
        std::lock_guard lock(lock_);
        size_t idle = idle_.size();
        // With a target of 3, a validator is accepted while fewer than 6 are idle; with a target
        // of 0, only while none is.
        bool room = targetSize_ > 0 ? int64_t(idle) < 2 * targetSize_ : idle == 0;
        if (!room) return;
    }
    // The reset waits behind work already queued on the validator's thread. The validator joins
    // idle_ only afterwards, so take cannot hand out one that still carries the last widget's
    // state, and the handler is replaced first so that the reset reports nothing to the old host.
    validator->thread()->async([self = shared_from_this(), validator] {
        validator->setOnDiag([](std::string_view, std::string_view) {});
        validator->reset("light");
        std::lock_guard lock(self->lock_);
        self->idle_.push_back(validator);
        ++self->recycled_;
    });
}

void ValidatorPool::drain() {
    std::vector<std::shared_ptr<WidgetValidator>> validators;
    // Declared after the vector and so released before it: the validators are let go without the
    // lock held.
    std::lock_guard lock(lock_);
    validators.swap(idle_);
}

void ValidatorPool::scheduleRefill() {
    {
        std::lock_guard lock(lock_);
        // At most one refill is waiting on the main queue, however many takes ask for it.
        if (refillScheduled_ || int64_t(idle_.size()) >= targetSize_) return;
        refillScheduled_ = true;
    }
    MainQueue::shared()->async([self = shared_from_this()] {
        {
            std::lock_guard lock(self->lock_);
            self->refillScheduled_ = false;
        }
        self->refill();
    });
}

}  // namespace bw
