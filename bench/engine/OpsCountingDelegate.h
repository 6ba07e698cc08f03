// An engine delegate for benchmarks: counts ops batches and lets the bench wait for a count; keeps
// the reason of a death; ignores every other report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "WidgetSandbox/engine/SandboxEngineDelegate.h"

namespace bw {

class OpsCountingDelegate : public QuietSandboxEngineDelegate {
public:
    explicit OpsCountingDelegate(std::string queryAnswer = "{}") : queryAnswer_(std::move(queryAnswer)) {}

    int64_t batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    // False when the count was not reached within the time.
    bool waitFor(int64_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return batches_ >= count; });
    }
    std::string died() {
        std::lock_guard lock(mutex_);
        return died_;
    }

    void engineOps(SandboxEngine&, const std::string&) override {
        std::lock_guard lock(mutex_);
        ++batches_;
        changed_.notify_all();
    }
    LayoutQueryAnswer engineQuery(SandboxEngine&, const std::string&) override { return {queryAnswer_, std::nullopt}; }
    void engineDied(SandboxEngine&, const std::string& reason) override {
        std::lock_guard lock(mutex_);
        died_ = reason;
    }

private:
    const std::string queryAnswer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t batches_ = 0;
    std::string died_;
};

}  // namespace bw
