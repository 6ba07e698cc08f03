// Validators made ahead of time on the shared validator threads, for hosts built with pooling on;
// a host done with a shared-thread validator hands it back.
//
// Threads: any. The idle list, the counters and the settings live under the core's lock; no lock is held
// while a validator is made or a block is posted. Resets and readmissions run on the validator's
// own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/PoolCore.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"

namespace bw {

class ValidatorPool final : public std::enable_shared_from_this<ValidatorPool> {
    struct Token {};

public:
    static ValidatorPool& shared();
    // A pool of its own; `maker` defaults to the process's validator maker at each creation.
    static std::shared_ptr<ValidatorPool> make(std::shared_ptr<const SandboxResources> resources,
                                               WidgetValidatorMaker maker = nullptr);
    ValidatorPool(Token, std::shared_ptr<const SandboxResources> resources, WidgetValidatorMaker maker);

    int64_t targetSize() const;
    void setTargetSize(int64_t size);
    std::shared_ptr<const SandboxResources> resources() const;
    void setResources(std::shared_ptr<const SandboxResources> resources);

    int64_t created() const;
    int64_t taken() const;
    int64_t hits() const;
    int64_t recycled() const;
    int64_t count() const;

    void prewarm(int64_t count);
    // The newest idle validator, reset on its thread for `theme` when that is not "light".
    std::shared_ptr<WidgetValidator> take(const std::string& theme);
    // Readmits a validator, reset to "light", while the pool has room for it.
    void recycle(std::shared_ptr<WidgetValidator> validator);
    void drain();
    void refill();

private:
    WidgetValidatorMaker maker() const;

    const WidgetValidatorMaker maker_;
    PoolCore<std::shared_ptr<WidgetValidator>> core_;
    int64_t recycled_ = 0;  // under the core's lock
};

}  // namespace bw
