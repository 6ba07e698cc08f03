// A widget host's observable state, handed out whole. Timings are milliseconds since the host's
// creation; every list is bounded, and shared between copies (a copy costs the same however much
// is kept: every change is published as one).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"
#include "platform/SharedList.h"

namespace bw {

struct WidgetDiagnostics {
    struct LogLine {
        std::string level;
        std::string text;
        bool operator==(const LogLine&) const = default;
    };
    struct Diag {
        int64_t count = 0;
        SharedList<std::string> details;  // the first `maxDetails`, each one line (`escapedForDisplay`)
        bool operator==(const Diag&) const = default;
    };
    struct BridgeCall {
        std::string method;
        std::string argsJson;
        bool operator==(const BridgeCall&) const = default;
    };

    static constexpr size_t maxLogs = 5000;
    static constexpr size_t maxDetails = 50;
    static constexpr size_t maxBridge = 200;
    static constexpr size_t maxActions = 200;

    SharedList<LogLine> logs;
    // Console lines past `maxLogs`, counted instead of kept.
    int64_t droppedLogs = 0;
    std::map<std::string, Diag> diags;
    SharedList<BridgeCall> bridge;
    SharedList<WidgetAction> actions;
    SandboxStats stats;
    int64_t nodes = 0;
    bool loaded = false;
    std::optional<double> rendererReadyMs;
    std::optional<double> loadedMs;
    bool rendered = false;
    std::optional<double> renderedMs;
    std::optional<std::string> dead;
    std::optional<std::string> lastError;
    double height = 0;
    WidgetResizeAnchor resizeAnchor = WidgetResizeAnchor::top;
    bool watchesPublicData = false;
    std::optional<double> firstContentMs;
    std::string prewarmed;

    bool operator==(const WidgetDiagnostics&) const = default;
};

}  // namespace bw
