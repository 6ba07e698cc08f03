// The owner of one engine: a widget's or a validator's JavaScript context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "WidgetSandbox/runtime/QuickJSBackend.h"
#include "WidgetSandbox/runtime/QuickJSEngine.h"

namespace bw {

// Created, used and released on one JSThread. Every engine operation is forwarded unchanged, so
// callers may equally work on `engine()`.
class QuickJSContext {
public:
    // Never fails: an engine that cannot be created is replaced by one that fails every evaluation
    // with an engine fault naming `unavailableReason`. There is no fallback from boxed to native.
    QuickJSContext(int64_t memoryLimitBytes, int64_t maxStackBytes, QuickJSBackend backend);

    // The same, over an engine made by `make` (tests inject failures through it).
    using EngineMaker = std::function<Expected<std::shared_ptr<QuickJSEngine>, QuickJSError>()>;
    QuickJSContext(QuickJSBackend backend, const EngineMaker& make);

    QuickJSContext(const QuickJSContext&) = delete;
    QuickJSContext& operator=(const QuickJSContext&) = delete;

    QuickJSBackend backend() const { return backend_; }
    QuickJSEngine& engine() const { return *engine_; }
    // Set only when the engine could not be created.
    const std::optional<std::string>& unavailableReason() const { return unavailableReason_; }

    // "native QuickJS", or "boxed QuickJS <engine version> (<box build mode>)" whether or not the
    // boxed engine could be created.
    std::string engineDescription() const;
    // The calling thread's CPU time in seconds: the clock of `cpuDeadline`.
    static double threadCPUTime();

    double deadline() const { return engine_->deadline(); }
    void setDeadline(double seconds) { engine_->setDeadline(seconds); }
    double cpuDeadline() const { return engine_->cpuDeadline(); }
    void setCpuDeadline(double seconds) { engine_->setCpuDeadline(seconds); }
    bool interrupted() const { return engine_->interrupted(); }
    void setInterrupted(bool value) { engine_->setInterrupted(value); }
    bool takeOutOfMemory() { return engine_->takeOutOfMemory(); }
    int64_t memoryUsed() { return engine_->memoryUsed(); }
    std::map<std::string, int64_t> memoryUsage() { return engine_->memoryUsage(); }
    bool hasPendingJob() { return engine_->hasPendingJob(); }
    void setMemoryLimit(int64_t bytes) { engine_->setMemoryLimit(bytes); }
    void collectGarbage() { engine_->collectGarbage(); }
    void setDescribesValues(bool on) { engine_->setDescribesValues(on); }
    void registerFunction(const std::string& name, HostFunction function) {
        engine_->registerFunction(name, std::move(function));
    }
    void registerWordsFunction(const std::string& name, WordsFunction function) {
        engine_->registerWordsFunction(name, std::move(function));
    }
    void registerOpsFunction(const std::string& name, OpsFunction function) {
        engine_->registerOpsFunction(name, std::move(function));
    }
    Expected<JSResult, QuickJSError> evaluate(const std::string& source, const std::string& filename,
                                              bool asModule = false) {
        return engine_->evaluate(source, filename, asModule);
    }
    // Containers come from the trusted resource folder only (see QuickJSEngine).
    Expected<JSResult, QuickJSError> evaluateBytecode(std::span<const uint8_t> container,
                                                      const std::string& source) {
        return engine_->evaluateBytecode(container, source);
    }
    Expected<std::vector<uint8_t>, QuickJSError> compileBytecode(const std::string& source,
                                                                 const std::string& filename) {
        return engine_->compileBytecode(source, filename);
    }
    bool captureGlobalFunction(const std::string& name) { return engine_->captureGlobalFunction(name); }
    Expected<JSResult, QuickJSError> call(const std::string& name, const std::vector<std::string>& arguments) {
        return engine_->call(name, arguments);
    }
    void executePendingJobs(const std::function<void(const QuickJSError&)>& onError) {
        engine_->executePendingJobs(onError);
    }

private:
    QuickJSBackend backend_;
    std::shared_ptr<QuickJSEngine> engine_;
    std::optional<std::string> unavailableReason_;
};

}  // namespace bw
