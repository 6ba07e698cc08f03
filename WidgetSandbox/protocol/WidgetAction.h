// What a widget asks the client application to do, as the application receives it.
#pragma once

#include <optional>
#include <variant>

#include "WidgetSandbox/protocol/URL.h"
#include "WidgetSandbox/protocol/WidgetHaptic.h"

namespace bw {

namespace SdkPolicy {
struct Action;
}

struct WidgetAction {
    struct OpenLink {
        URL url;
        bool operator==(const OpenLink&) const = default;
    };
    struct OpenBriskloLink {
        URL url;
        bool operator==(const OpenBriskloLink&) const = default;
    };
    struct Haptic {
        WidgetHaptic haptic;
        bool operator==(const Haptic&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };

    std::variant<OpenLink, OpenBriskloLink, Haptic, Ready> value;

    // The client form of a checked bridge call: links, haptics and ready have one; a link the URL
    // parser refuses and every other action give none.
    static std::optional<WidgetAction> make(const SdkPolicy::Action& action);

    bool operator==(const WidgetAction&) const = default;
};

}  // namespace bw
