// What a widget host asks of its validator: the calls of the trusted validator the host makes, so
// the host does not depend on how the validator runs its checks. Every call but those marked
// "posted" runs on `thread()` while the caller waits (inline when already there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/protocol/WidgetOp.h"
#include "WidgetSandbox/runtime/JSThread.h"

namespace bw {

// One validated batch for the renderer: nothing left, op JSON, or typed records.
struct ValidatedBatch {
    enum class Kind : uint8_t { empty, json, ops };
    Kind kind = Kind::empty;
    std::string json;
    std::vector<WidgetOp> ops;
    bool operator==(const ValidatedBatch&) const = default;
};

class WidgetValidator {
public:
    using Diagnostic = std::function<void(std::string_view code, std::string_view detail)>;
    using CpuSink = std::function<void(double milliseconds)>;
    using AssetResolver = std::function<std::optional<std::string>(std::string_view reference)>;

    virtual ~WidgetValidator() = default;

    virtual const std::shared_ptr<JSThread>& thread() const = 0;
    virtual void setOnDiag(Diagnostic onDiag) = 0;

    virtual void setAssetResolver(AssetResolver resolver) = 0;  // posted
    virtual void setPolicy(SandboxPolicy policy) = 0;           // posted
    virtual void setCpuSink(CpuSink sink) = 0;                  // posted
    virtual void warmStylesheets(const std::vector<std::string>& sheets) = 0;  // posted
    virtual void useNativeModel(bool on) = 0;
    virtual void reset(std::string_view theme) = 0;

    virtual ValidatedBatch processOpsForRenderer(std::string_view ops, const StagedCanvasBatches& canvas,
                                                 bool typed) = 0;
    virtual ValidatedBatch processBinary(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas,
                                         bool typed) = 0;
    virtual int64_t nodeCount() = 0;
    virtual std::optional<std::string> stopped() = 0;

    virtual std::optional<std::string> validateQuery(std::string_view query) = 0;
    virtual std::string validateListen(std::string_view list) = 0;
    virtual std::string validatePreventDefault(std::string_view list) = 0;
    virtual std::string validateAnim(std::string_view batch) = 0;
    virtual std::string rewriteMediaQuery(std::string_view query) = 0;
    virtual std::string setTheme(std::string_view theme) = 0;
    virtual void markLoaded() = 0;
};

// How a host gets a validator that is not from the pool: made at once on `thread` (nullptr: a
// thread of its own), loading its bundle for `theme` afterwards on that thread; a failed load
// reports "validator-error" with "build: " and the reason to `onDiag`.
using WidgetValidatorMaker = std::function<std::shared_ptr<WidgetValidator>(
    std::string_view theme, std::shared_ptr<const SandboxResources> resources, std::shared_ptr<JSThread> thread,
    WidgetValidator::Diagnostic onDiag)>;

// The process's validator maker and shared validator threads, as the hosting settings in force
// name them (`HostingSettings`: the trusted validator on its shared threads by default).
struct WidgetValidators {
    static WidgetValidatorMaker maker();
    using SharedThreads = std::function<std::shared_ptr<JSThread>()>;
    using IsShared = std::function<bool(const std::shared_ptr<JSThread>&)>;
    // nullptr when no shared threads are installed.
    static std::shared_ptr<JSThread> sharedThreadForNextValidator();
    static bool isShared(const std::shared_ptr<JSThread>& thread);
};

}  // namespace bw
