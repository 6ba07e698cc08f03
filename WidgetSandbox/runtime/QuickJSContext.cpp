#include "WidgetSandbox/runtime/QuickJSContext.h"

#include <limits>

#include "WidgetSandbox/runtime/BoxedQuickJS.h"
#include "WidgetSandbox/runtime/NativeQuickJS.h"
#include "WidgetSandbox/runtime/box/qjsbox_host.h"
#include "platform/Clock.h"

namespace bw {

namespace {

// Stands in for an engine that could not be created, so that callers never meet a missing one.
class UnavailableQuickJS final : public QuickJSEngine {
public:
    explicit UnavailableQuickJS(std::string reason) : reason_(std::move(reason)) {}

    // The deadlines and the flag are stored although nothing runs, so that reading them back gives
    // what was set, as with a working engine.
    double deadline() const override { return deadline_; }
    void setDeadline(double seconds) override { deadline_ = seconds; }
    double cpuDeadline() const override { return cpuDeadline_; }
    void setCpuDeadline(double seconds) override { cpuDeadline_ = seconds; }
    bool interrupted() const override { return interrupted_; }
    void setInterrupted(bool value) override { interrupted_ = value; }

    bool takeOutOfMemory() override { return false; }
    int64_t memoryUsed() override { return 0; }
    std::map<std::string, int64_t> memoryUsage() override { return {}; }
    // Always false, so a loop that runs jobs while some are pending ends at once.
    bool hasPendingJob() override { return false; }
    void setMemoryLimit(int64_t) override {}
    void collectGarbage() override {}
    void setDescribesValues(bool) override {}
    void registerFunction(const std::string&, HostFunction) override {}
    void registerWordsFunction(const std::string&, WordsFunction) override {}
    void registerOpsFunction(const std::string&, OpsFunction) override {}

    Expected<JSResult, QuickJSError> evaluate(const std::string&, const std::string&, bool) override {
        return fault();
    }
    Expected<JSResult, QuickJSError> evaluateBytecode(std::span<const uint8_t>, const std::string&) override {
        return fault();
    }
    Expected<std::vector<uint8_t>, QuickJSError> compileBytecode(const std::string&, const std::string&) override {
        return unexpected(QuickJSError::engineFault(reason_));
    }
    bool captureGlobalFunction(const std::string&) override { return false; }
    Expected<JSResult, QuickJSError> call(const std::string&, const std::vector<std::string>&) override {
        return fault();
    }
    void executePendingJobs(const std::function<void(const QuickJSError&)>&) override {}

private:
    // Returns the bare error wrapper, which converts to the `Expected` type of each caller.
    Unexpected<QuickJSError> fault() const { return unexpected(QuickJSError::engineFault(reason_)); }

    std::string reason_;
    double deadline_ = std::numeric_limits<double>::infinity();
    double cpuDeadline_ = std::numeric_limits<double>::infinity();
    bool interrupted_ = false;
};

// Unwraps and rewraps the result, because the two `Expected` types differ even though the pointer
// inside converts to the base class.
Expected<std::shared_ptr<QuickJSEngine>, QuickJSError> makeNative(int64_t memoryLimit, int64_t maxStack) {
    auto engine = NativeQuickJS::create(memoryLimit, maxStack);
    if (!engine) return unexpected(engine.error());
    return std::shared_ptr<QuickJSEngine>(std::move(engine).value());
}

Expected<std::shared_ptr<QuickJSEngine>, QuickJSError> makeBoxed(int64_t memoryLimit, int64_t maxStack) {
    auto engine = BoxedQuickJS::create(memoryLimit, maxStack);
    if (!engine) return unexpected(engine.error());
    return std::shared_ptr<QuickJSEngine>(std::move(engine).value());
}

}  // namespace

// The lambda captures the parameters by reference, which holds because the other constructor calls
// it before returning and does not keep it.
QuickJSContext::QuickJSContext(int64_t memoryLimitBytes, int64_t maxStackBytes, QuickJSBackend backend)
    : QuickJSContext(backend, [&] {
          return backend == QuickJSBackend::boxed ? makeBoxed(memoryLimitBytes, maxStackBytes)
                                                  : makeNative(memoryLimitBytes, maxStackBytes);
      }) {}

QuickJSContext::QuickJSContext(QuickJSBackend backend, const EngineMaker& make) : backend_(backend) {
    auto engine = make();
    if (engine) {
        engine_ = std::move(engine).value();
        return;
    }
    // An engine fault carries its reason as is; any other error its printed description.
    const QuickJSError& error = engine.error();
    std::string reason = error.kind == QuickJSError::Kind::engineFault ? error.text : error.description();
    engine_ = std::make_shared<UnavailableQuickJS>(reason);
    unavailableReason_ = std::move(reason);
}

std::string QuickJSContext::engineDescription() const {
    if (backend_ == QuickJSBackend::native) return "native QuickJS";
    return std::string("boxed QuickJS ") + qjsbox_quickjs_commit() + " (" + qjsbox_build_mode() + ")";
}

// The `bw::` is needed: the plain name would find this member and call itself without end.
double QuickJSContext::threadCPUTime() { return bw::threadCPUTime(); }

}  // namespace bw
