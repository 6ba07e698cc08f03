// A stand-in for the validator script that lets most things through, so the native model's own
// rules carry the weight under the fuzzer.
#pragma once

#include <cstdlib>
#include <string>

#include "WidgetSandbox/validation/NativeValidator.h"
#include "fuzz/FuzzRequire.h"

namespace bw::fuzz {

struct PassingOracle : NativeValidatorOracle {
    std::string cssSheet(std::string_view s) override { return std::string(s); }
    std::string cssAttr(std::string_view v) override { return std::string(v); }
    std::optional<std::string> cssProp(std::string_view, std::string_view v) override {
        if (v.size() % 3 == 0) return std::nullopt;
        return std::string(v);
    }
    std::optional<std::string> cssValue(std::string_view v, std::string_view) override { return std::string(v); }
    std::string canvasCmds(std::string_view c) override { return std::string(c); }
    std::optional<std::string> scriptStop() const override { return std::nullopt; }
    int64_t oracleDiagnostics() const override { return 0; }
};

// The mirror's sums must match what it holds, whatever the widget sent.
inline void checkInvariants(const NativeValidator& v) {
    const auto* document = v.node(1);
    require(document && document->kind == NativeValidator::Kind::document);
    require(v.totals().canvasPixels >= 0);
    if (v.tables().maxCanvasPixels > 0 && !v.stopReason())
        require(v.totals().canvasPixels <= double(v.tables().maxCanvasPixels));
    require(static_cast<int64_t>(v.nodeCount()) <= v.tables().maxNodes);
}

}  // namespace bw::fuzz
