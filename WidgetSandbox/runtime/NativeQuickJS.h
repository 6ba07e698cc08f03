// QuickJS-ng linked into the process, behind the engine interface.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/DeadlineTimer.h"
#include "WidgetSandbox/runtime/QuickJSEngine.h"

struct JSRuntime;
struct JSContext;
struct qjs_heap;

namespace bw {

class NativeQuickJS final : public QuickJSEngine, public std::enable_shared_from_this<NativeQuickJS> {
public:
    // One runtime with one context; the memory limit applies after the context exists. Fails with an
    // engine fault only when the runtime or its context cannot be allocated.
    static Expected<std::shared_ptr<NativeQuickJS>, QuickJSError> create(int64_t memoryLimit,
                                                                        int64_t maxStack);
    ~NativeQuickJS() override;
    NativeQuickJS(const NativeQuickJS&) = delete;
    NativeQuickJS& operator=(const NativeQuickJS&) = delete;

    double deadline() const override { return deadline_; }
    void setDeadline(double seconds) override;
    double cpuDeadline() const override { return cpuDeadline_; }
    void setCpuDeadline(double seconds) override;
    bool interrupted() const override { return interrupted_; }
    void setInterrupted(bool value) override;

    bool takeOutOfMemory() override;
    int64_t memoryUsed() override;
    std::map<std::string, int64_t> memoryUsage() override;
    bool hasPendingJob() override;
    void setMemoryLimit(int64_t bytes) override;
    void collectGarbage() override;
    void setDescribesValues(bool on) override { describesValues_ = on; }

    void registerFunction(const std::string& name, HostFunction function) override;
    void registerWordsFunction(const std::string& name, WordsFunction function) override;
    void registerOpsFunction(const std::string& name, OpsFunction function) override;

    Expected<JSResult, QuickJSError> evaluate(const std::string& source, const std::string& filename,
                                              bool asModule) override;
    Expected<JSResult, QuickJSError> evaluateBytecode(std::span<const uint8_t> container,
                                                      const std::string& source) override;
    Expected<std::vector<uint8_t>, QuickJSError> compileBytecode(const std::string& source,
                                                                 const std::string& filename) override;
    bool captureGlobalFunction(const std::string& name) override;
    Expected<JSResult, QuickJSError> call(const std::string& name,
                                          const std::vector<std::string>& arguments) override;
    void executePendingJobs(const std::function<void(const QuickJSError&)>& onError) override;

private:
    struct Trampolines;
    struct Captured;

    NativeQuickJS() = default;
    void define(const std::string& name, int kind, size_t magic);

    JSRuntime* runtime_ = nullptr;
    qjs_heap* heap_ = nullptr;  // the runtime's, released with it
    JSContext* context_ = nullptr;
    // Indexed by magic: a new callback takes the count before it; entries are never removed.
    // Deques, as a callback may register others while it runs from its own entry.
    std::deque<HostFunction> functions_;
    double deadline_ = std::numeric_limits<double>::infinity();
    double cpuDeadline_ = std::numeric_limits<double>::infinity();
    bool interrupted_ = false;
    bool describesValues_ = false;
    std::unique_ptr<Captured> captured_;
    std::deque<WordsFunction> wordFunctions_;
    std::deque<OpsFunction> opsFunctions_;
    // Polled by the runtime; only ever accessed atomically. The watch goes first, in the destructor.
    int interruptRequest_ = 0;
    std::unique_ptr<DeadlineTimer::Watch> watch_;
};

}  // namespace bw
