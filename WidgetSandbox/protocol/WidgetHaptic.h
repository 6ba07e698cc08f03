// A haptic as the client application plays it.
#pragma once

#include <string>
#include <variant>

namespace bw {

// Stores one of three haptics in a variant whose active alternative is the kind; a default-made
// value is an Impact with an empty style, and equality compares alternative and text.
struct WidgetHaptic {
    struct Impact {
        std::string style;
        bool operator==(const Impact&) const = default;
    };
    struct Notification {
        std::string type;
        bool operator==(const Notification&) const = default;
    };
    struct Selection {
        bool operator==(const Selection&) const = default;
    };

    std::variant<Impact, Notification, Selection> value;

    bool operator==(const WidgetHaptic&) const = default;
};

}  // namespace bw
