// Collects the completions of ModelPreviewRemote calls; waits are bounded so a broken client fails
// the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <vector>

#include "modelpreview/client/ModelPreviewRemote.h"

namespace bw {

inline void PrintTo(const ModelPreviewRemoteError& error, std::ostream* out) {
    *out << "error kind " << int(error.kind) << " \"" << error.text << "\"";
}

namespace test {

class RemoteOutcomes {
public:
    ModelPreviewRemote::Completion completion() {
        return [this](ModelPreviewRemote::Result result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            changed_.notify_all();
        };
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return results_.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return results_.size();
    }
    ModelPreviewRemote::Result at(size_t i) {
        std::lock_guard lock(mutex_);
        return results_.at(i);
    }
    // The error of result i, or none when it carried bytes.
    std::optional<ModelPreviewRemoteError> errorAt(size_t i) {
        auto result = at(i);
        if (result) return std::nullopt;
        return result.error();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ModelPreviewRemote::Result> results_;
};

}  // namespace test
}  // namespace bw
