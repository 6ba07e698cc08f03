// QuickJS-ng inside the WebAssembly box: the script, its heap and the engine live in the box's own
// linear memory, reached only through the qjsbox host interface.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/DeadlineTimer.h"
#include "WidgetSandbox/runtime/QuickJSEngine.h"

struct qjsbox_box;
struct qjsbox_value;

namespace bw {

// Same contract as NativeQuickJS, with the box's limits: calls take at most 8 arguments, at most 16
// functions are captured at a time, and a script's host-function call passes at most 8 arguments.
// A fault inside the box ends the process. Confined to one thread, like every engine; released from inside
// one of its own host functions, it lives until the call that ran the script returns. The thread that runs it needs
// QJSBOX_HOST_STACK_BYTES of stack for the deepest scripts to end in RangeErrors, not in a box fault.
class BoxedQuickJS final : public QuickJSEngine, public std::enable_shared_from_this<BoxedQuickJS> {
public:
    // Negative values count as 0: an 8 MiB limit and a 48 KiB engine stack.
    static Expected<std::shared_ptr<BoxedQuickJS>, QuickJSError> create(int64_t memoryLimit, int64_t maxStack);
    ~BoxedQuickJS() override;
    BoxedQuickJS(const BoxedQuickJS&) = delete;
    BoxedQuickJS& operator=(const BoxedQuickJS&) = delete;

    double deadline() const override { return deadline_; }
    void setDeadline(double seconds) override;
    double cpuDeadline() const override { return cpuDeadline_; }
    void setCpuDeadline(double seconds) override;
    // The flag lives in the box; setting it to true has no effect.
    bool interrupted() const override;
    void setInterrupted(bool value) override;

    bool takeOutOfMemory() override;
    int64_t memoryUsed() override;
    std::map<std::string, int64_t> memoryUsage() override;
    bool hasPendingJob() override;
    void setMemoryLimit(int64_t bytes) override;
    void collectGarbage() override;
    void setDescribesValues(bool on) override;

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
    Expected<JSResult, QuickJSError> call(const std::string& name, const std::vector<std::string>& arguments) override;
    void executePendingJobs(const std::function<void(const QuickJSError&)>& onError) override;

private:
    BoxedQuickJS();
    struct Hooks;
    Expected<JSResult, QuickJSError> finished(int32_t code, const qjsbox_value& out,
                                              const std::string* calledName) const;

    qjsbox_box* box_ = nullptr;
    // Indexed by magic; a deque, since a host function may register another while it runs.
    std::deque<HostFunction> functions_;
    std::deque<WordsFunction> wordFunctions_;
    std::deque<OpsFunction> opsFunctions_;
    // The arguments of the host call under way, kept for the next one: the box refuses calls from inside
    // a hook, so there is only ever one.
    std::vector<std::string> argumentTexts_;
    std::map<std::string, int32_t> captured_;
    double deadline_;
    double cpuDeadline_;
    // Raises the box's request word; ended before the box is freed.
    std::unique_ptr<DeadlineTimer::Watch> watch_;
};

}  // namespace bw
