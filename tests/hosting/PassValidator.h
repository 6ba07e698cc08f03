// A validator that passes batches through unchanged (or stops the widget when told) on a thread of
// its own, for host tests and benchmarks that are about the host rather than the checks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/WidgetValidator.h"

namespace bw::test {

// A test sets the public switches and reads the public records directly. Apart from the atomic
// query count these are plain fields, so let the validator's thread finish its work first, for
// example with an empty sync on thread().
class PassValidator final : public WidgetValidator {
public:
    // A null thread makes the validator start and own one. Members are initialized in the order
    // they are declared, so ownsThread_ must stay above thread_: it tests the argument before the
    // move empties it.
    explicit PassValidator(std::shared_ptr<JSThread> thread, Diagnostic onDiag)
        : ownsThread_(!thread),
          thread_(thread ? std::move(thread) : std::make_shared<JSThread>("widget.validator")),
          onDiag_(std::move(onDiag)) {}
    ~PassValidator() override {
        // A thread passed in is left running, as its owner may still use it.
        if (ownsThread_) thread_->stop();
    }

    const std::shared_ptr<JSThread>& thread() const override { return thread_; }
    void setOnDiag(Diagnostic onDiag) override {
        std::lock_guard lock(lock_);
        onDiag_ = std::move(onDiag);
    }
    void raise(std::string_view code, std::string_view detail) {
        Diagnostic diag;
        {
            // The handler is copied under the lock and called outside it, so it may itself call
            // setOnDiag or stopped, which take the same non-recursive mutex.
            std::lock_guard lock(lock_);
            diag = onDiag_;
        }
        if (diag) diag(code, detail);
    }

    void setAssetResolver(AssetResolver) override {}
    void setPolicy(SandboxPolicy) override {}
    void setCpuSink(CpuSink) override {}
    void warmStylesheets(const std::vector<std::string>& sheets) override { warmed = sheets; }
    void useNativeModel(bool) override {}
    void reset(std::string_view theme) override {
        std::lock_guard lock(lock_);
        resets.emplace_back(theme);
    }

    ValidatedBatch processOpsForRenderer(std::string_view ops, const StagedCanvasBatches&, bool) override {
        // Runs before the lock is taken, so a long wait here does not block stopped, reset or
        // raise on other threads.
        if (busy) busy();
        std::lock_guard lock(lock_);
        ++batches;
        // The batch that sets the stop is still returned as usual, and the stop stays set for the
        // validator's lifetime.
        if (stopAfterBatch) stop = "Too many nodes";
        // Only this exact text counts as an empty batch; "[ ]" would pass through as JSON.
        if (ops == "[]") return {};
        return {ValidatedBatch::Kind::json, std::string(ops), {}};
    }
    ValidatedBatch processBinary(const BinaryOpsPayload&, const StagedCanvasBatches&, bool) override { return {}; }
    int64_t nodeCount() override { return 7; }
    std::optional<std::string> stopped() override {
        std::lock_guard lock(lock_);
        return stop;
    }
    std::optional<std::string> validateQuery(std::string_view query) override {
        ++queries;
        // The query's own text picks the outcome: "refused" anywhere in it gives no value. Refused
        // queries are counted too.
        if (query.find("refused") != std::string_view::npos) return std::nullopt;
        return std::string(query);
    }
    std::string validateListen(std::string_view list) override {
        if (busy) busy();
        return std::string(list);
    }
    std::string validatePreventDefault(std::string_view list) override { return std::string(list); }
    std::string validateAnim(std::string_view batch) override { return std::string(batch); }
    std::string rewriteMediaQuery(std::string_view query) override { return std::string(query); }
    std::string setTheme(std::string_view) override {
        if (busy) busy();
        return "[]";
    }
    void markLoaded() override {}

    // Runs at the start of a batch, listener list or theme change, on the validator's thread: a
    // stand-in for a check that takes long.
    std::function<void()> busy;
    std::vector<std::string> warmed;
    std::vector<std::string> resets;
    int batches = 0;
    // Atomic because validateQuery counts without taking the lock.
    std::atomic<int> queries{0};
    bool stopAfterBatch = false;

private:
    bool ownsThread_;
    std::shared_ptr<JSThread> thread_;
    std::mutex lock_;
    Diagnostic onDiag_;
    std::optional<std::string> stop;
};

}  // namespace bw::test
