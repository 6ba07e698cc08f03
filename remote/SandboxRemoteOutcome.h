// How one widget request or wallet call forwarded by a remote engine was settled.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "WidgetSandbox/protocol/WidgetRequest.h"

namespace bw {

struct SandboxRemoteOutcome {
    // Answered; the text is absent when the answer carries none (which differs from an empty text).
    struct Answer {
        std::optional<std::string> text;
        bool operator==(const Answer&) const = default;
    };
    struct Unsupported {
        bool operator==(const Unsupported&) const = default;
    };

    std::variant<Answer, WidgetRequestFailure, Unsupported> value;

    static SandboxRemoteOutcome answer(std::optional<std::string> text) { return {Answer{std::move(text)}}; }
    static SandboxRemoteOutcome failure(WidgetRequestFailure reason) { return {reason}; }
    static SandboxRemoteOutcome unsupported() { return {Unsupported{}}; }

    bool operator==(const SandboxRemoteOutcome&) const = default;
};

}  // namespace bw
