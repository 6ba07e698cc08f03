/*
 * Translates a checked bridge action into the form the client receives, testing one alternative of
 * its variant after another. Links are parsed again into URL values, and that is the step at which
 * a supported action can still be dropped.
 */
#include "WidgetSandbox/protocol/WidgetAction.h"

#include "WidgetSandbox/protocol/SdkPolicyBridge.h"

namespace bw {

std::optional<WidgetAction> WidgetAction::make(const SdkPolicy::Action& action) {
    using Action = SdkPolicy::Action;
    if (auto* open = std::get_if<Action::OpenLink>(&action.value)) {
        auto url = URL::parse(open->link);
        if (!url) return std::nullopt;
        return WidgetAction{OpenLink{std::move(*url)}};
    }
    if (auto* open = std::get_if<Action::OpenBriskloLink>(&action.value)) {
        auto url = URL::parse(open->link);
        if (!url) return std::nullopt;
        return WidgetAction{OpenBriskloLink{std::move(*url)}};
    }
    if (auto* haptic = std::get_if<Action::Haptic>(&action.value)) {
        // A missing value becomes an empty string for impact and notification. Other haptic names
        // fall through to Selection, which carries no value.
        std::string value = haptic->call.value.value_or("");
        if (haptic->call.haptic == "impact") return WidgetAction{Haptic{WidgetHaptic{WidgetHaptic::Impact{std::move(value)}}}};
        if (haptic->call.haptic == "notification")
            return WidgetAction{Haptic{WidgetHaptic{WidgetHaptic::Notification{std::move(value)}}}};
        return WidgetAction{Haptic{WidgetHaptic{WidgetHaptic::Selection{}}}};
    }
    if (std::holds_alternative<Action::Ready>(action.value)) return WidgetAction{Ready{}};
    return std::nullopt;
}

}  // namespace bw
