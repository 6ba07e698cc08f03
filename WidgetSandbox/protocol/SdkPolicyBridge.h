// The one gate every bridge call of a widget passes: nine methods, each with checked arguments.
// Pure: what a well-formed call may do at a given moment is decided by the gates and the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "WidgetSandbox/protocol/SdkPolicyLink.h"
#include "WidgetSandbox/protocol/WalletCall.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::SdkPolicy {

struct HapticCall {
    std::string haptic;  // "impact", "notification" or "selection"
    std::optional<std::string> value;

    bool operator==(const HapticCall&) const = default;
};

struct Action {
    struct OpenLink {
        std::string link;
        bool operator==(const OpenLink&) const = default;
    };
    struct OpenBriskloLink {
        std::string link;
        bool operator==(const OpenBriskloLink&) const = default;
    };
    struct Haptic {
        HapticCall call;
        bool operator==(const Haptic&) const = default;
    };
    struct SetResizeAnchor {
        WidgetResizeAnchor anchor;
        bool operator==(const SetResizeAnchor&) const = default;
    };
    struct WatchPublicData {
        bool watch;
        bool operator==(const WatchPublicData&) const = default;
    };
    struct Request {
        int64_t id;
        std::string data;
        bool wallet;
        bool operator==(const Request&) const = default;
    };
    struct Wallet {
        int64_t id;
        WalletCall call;
        bool operator==(const Wallet&) const = default;
    };
    struct CopyText {
        std::string text;
        bool operator==(const CopyText&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };

    std::variant<OpenLink, OpenBriskloLink, Haptic, SetResizeAnchor, WatchPublicData, Request, Wallet, CopyText, Ready>
        value;

    bool operator==(const Action&) const = default;
};

// Under the "strict" policy these need a tap on the visible widget.
inline constexpr std::array<std::string_view, 3> privilegedMethods{"openLink", "openBriskloLink", "copyText"};
// The only methods a preview may call.
inline constexpr std::array<std::string_view, 2> previewMethods{"ready", "setResizeAnchor"};
inline constexpr std::array<std::string_view, 5> hapticImpactStyles{"light", "medium", "heavy", "rigid", "soft"};
inline constexpr std::array<std::string_view, 3> hapticNotificationTypes{"error", "success", "warning"};

inline constexpr int64_t maxRequestId = 2147483647;
inline constexpr size_t maxRequestDataBytes = 64;
inline constexpr size_t maxCopyTextLength = 256;  // UTF-16 code units
inline constexpr WidgetResizeAnchor defaultResizeAnchor = WidgetResizeAnchor::top;
inline constexpr int profileVersion = 1;

bool isPrivilegedMethod(std::string_view method);

// The method must be a text and the arguments an array; links are checked against the
// process-wide product hosts unless hosts are given.
std::optional<Action> checkBridgeCall(const JSONValue& method, const JSONValue& arguments);
std::optional<Action> checkBridgeCall(const JSONValue& method, const JSONValue& arguments, const LinkHosts& hosts);

// The whole argument list of a "haptic" call.
std::optional<HapticCall> checkHaptic(const JSONValue& arguments);
std::optional<WidgetResizeAnchor> checkResizeAnchor(const JSONValue& anchor);
// A text of 1...64 UTF-8 bytes, unchanged.
std::optional<std::string> checkRequestData(const JSONValue& data);
// The wallet flag of a request's options object: {} or {"wallet": null | boolean}.
std::optional<bool> checkRequestOptions(const JSONValue& options);
// A text of 1...256 UTF-16 code units, unchanged.
std::optional<std::string> checkCopyText(const JSONValue& text);
bool allowedInPreview(const JSONValue& method);

}  // namespace bw::SdkPolicy
