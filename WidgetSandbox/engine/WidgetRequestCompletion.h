// The single-use completion handed to an engine's owner with each request or wallet call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "WidgetSandbox/protocol/WidgetRequest.h"

namespace bw {

struct WidgetRequestOutcome {
    struct Unsupported {
        bool operator==(const Unsupported&) const = default;
    };
    std::variant<WidgetRequestAnswer, WidgetRequestFailure, Unsupported> value;

    static WidgetRequestOutcome unsupported() { return {Unsupported{}}; }
    bool isUnsupported() const { return value.index() == 2; }
    bool operator==(const WidgetRequestOutcome&) const = default;
};

// Lets only the first of any number of settlements, from any threads, count.
class RequestOnce {
public:
    bool claim() {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        done_ = true;
        return true;
    }

private:
    std::mutex mutex_;
    bool done_ = false;
};

class WidgetRequestCompletion {
public:
    using Settle = std::function<void(WidgetRequestOutcome)>;
    explicit WidgetRequestCompletion(Settle settle)
        : once_(std::make_shared<RequestOnce>()), settle_(std::make_shared<Settle>(std::move(settle))) {}

    // Any thread; only the first call reaches the engine.
    void settle(WidgetRequestOutcome outcome) const {
        if (once_->claim()) (*settle_)(std::move(outcome));
    }

private:
    std::shared_ptr<RequestOnce> once_;
    std::shared_ptr<Settle> settle_;
};

}  // namespace bw
