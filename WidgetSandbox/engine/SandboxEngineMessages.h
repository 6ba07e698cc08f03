// The types the engine's messages carry beside their own records. The messages themselves are
// declared in `SandboxEngineMessages.toml`, from which `scripts/generate-engine-messages` writes the
// delegate (`SandboxEngineDelegate.h`) and the remote link's code in `remote/`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/WidgetRequestCompletion.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "WidgetSandbox/protocol/WalletCall.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"

namespace bw {

class SandboxEngine;

// The host's answer to a layout query: the text for the script and an optional binary part that
// the script may fetch once.
struct LayoutQueryAnswer {
    std::string json;
    std::optional<std::vector<uint8_t>> binary;
    bool operator==(const LayoutQueryAnswer&) const = default;
};

// What a query gets when nobody can answer it.
inline constexpr std::string_view deadQueryAnswer = R"({"error":"dead"})";

}  // namespace bw
