/*
 * Turns a method name and an argument array into a typed Action, or into nothing when any part
 * breaks a rule. checkBridgeCall compares the name with each known method, checks the number of
 * arguments before it indexes them, hands each to its own checker and moves the checked copies
 * into the Action. A single bad argument refuses the whole call. Privilege and preview limits are
 * not applied on this path: isPrivilegedMethod and allowedInPreview answer those questions
 * separately for the caller.
 */
#include "WidgetSandbox/protocol/SdkPolicyBridge.h"

#include <algorithm>

#include "WidgetSandbox/protocol/SdkPolicyValues.h"
#include "WidgetSandbox/protocol/SdkPolicyWallet.h"

namespace bw::SdkPolicy {

namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

// Shared by "request" and "wallet", so both take ids from the same range, and zero or a negative
// id is refused.
std::optional<int64_t> requestId(const JSONValue& value) { return integerValue(&value, 1, maxRequestId); }

// The arguments are the id, the wallet method, its payload and the request data, in this order.
// The wallet method decides which checker reads the payload, so the payload is looked at only
// after the other three have passed.
std::optional<Action> checkWalletCall(const JSONValue::Array& arguments) {
    if (arguments.size() != 4) return std::nullopt;
    auto id = requestId(arguments[0]);
    auto data = checkRequestData(arguments[3]);
    const std::string* method = arguments[1].asString();
    if (!id || !data || !method) return std::nullopt;
    if (*method == "sendTransaction") {
        auto transaction = checkWalletTransaction(arguments[2]);
        if (!transaction) return std::nullopt;
        return Action{Action::Wallet{*id, WalletCall{WalletCall::SendTransaction{std::move(*transaction), std::move(*data)}}}};
    }
    if (*method == "signData") {
        auto payload = checkSignDataPayload(arguments[2]);
        if (!payload) return std::nullopt;
        return Action{Action::Wallet{*id, WalletCall{WalletCall::SignData{std::move(*payload), std::move(*data)}}}};
    }
    return std::nullopt;
}

}  // namespace

bool isPrivilegedMethod(std::string_view method) { return contains(privilegedMethods, method); }

std::optional<Action> checkBridgeCall(const JSONValue& method, const JSONValue& arguments) {
    // Kept in a local for the whole nested call, which takes the hosts by reference.
    auto hosts = briskloHosts();
    return checkBridgeCall(method, arguments, *hosts);
}

// Names are compared exactly, including case, and a name that matches no branch falls through to
// the final refusal.
std::optional<Action> checkBridgeCall(const JSONValue& method, const JSONValue& arguments, const LinkHosts& hosts) {
    const std::string* name = method.asString();
    const JSONValue::Array* list = arguments.asArray();
    if (!name || !list) return std::nullopt;
    const auto& args = *list;

    if (*name == "ready") {
        if (!args.empty()) return std::nullopt;
        return Action{Action::Ready{}};
    }
    if (*name == "openLink" || *name == "openBriskloLink") {
        if (args.size() != 1) return std::nullopt;
        // The checker is told which of the two methods is calling, as well as the link and the
        // hosts.
        auto link = checkLink(*name, args[0], hosts);
        if (!link) return std::nullopt;
        if (*name == "openLink") return Action{Action::OpenLink{std::move(*link)}};
        return Action{Action::OpenBriskloLink{std::move(*link)}};
    }
    if (*name == "haptic") {
        // Gets the whole list, since the number of arguments depends on the kind of haptic.
        auto call = checkHaptic(arguments);
        if (!call) return std::nullopt;
        return Action{Action::Haptic{std::move(*call)}};
    }
    if (*name == "setResizeAnchor") {
        if (args.size() != 1) return std::nullopt;
        auto anchor = checkResizeAnchor(args[0]);
        if (!anchor) return std::nullopt;
        return Action{Action::SetResizeAnchor{*anchor}};
    }
    if (*name == "watchPublicData") {
        if (args.size() != 1) return std::nullopt;
        auto watch = booleanValue(&args[0]);
        // Tests for a missing result, not for false: a call with false is valid and yields an
        // Action with watch set to false.
        if (!watch) return std::nullopt;
        return Action{Action::WatchPublicData{*watch}};
    }
    if (*name == "request") {
        if (args.size() != 2 && args.size() != 3) return std::nullopt;
        auto id = requestId(args[0]);
        auto data = checkRequestData(args[1]);
        // Starts as a present false, so a call with two arguments is a request without the wallet
        // flag. With a third argument the checker's result replaces it, and an empty one refuses
        // the call below.
        std::optional<bool> wallet = false;
        if (args.size() == 3) wallet = checkRequestOptions(args[2]);
        if (!id || !data || !wallet) return std::nullopt;
        return Action{Action::Request{*id, std::move(*data), *wallet}};
    }
    if (*name == "wallet") return checkWalletCall(args);
    if (*name == "copyText") {
        if (args.size() != 1) return std::nullopt;
        auto text = checkCopyText(args[0]);
        if (!text) return std::nullopt;
        return Action{Action::CopyText{std::move(*text)}};
    }
    return std::nullopt;
}

std::optional<HapticCall> checkHaptic(const JSONValue& arguments) {
    const JSONValue::Array* args = arguments.asArray();
    if (!args || args->empty()) return std::nullopt;
    const std::string* kind = (*args)[0].asString();
    if (!kind) return std::nullopt;
    // Null unless there are exactly two arguments and the second is a text. So ["impact"] and
    // ["impact","light","x"] both fail the tests below, though "impact" is a known kind.
    const std::string* value = args->size() == 2 ? (*args)[1].asString() : nullptr;
    if (*kind == "impact" && value && contains(hapticImpactStyles, *value)) return HapticCall{"impact", *value};
    if (*kind == "notification" && value && contains(hapticNotificationTypes, *value))
        return HapticCall{"notification", *value};
    // Takes no value, so ["selection","light"] is refused instead of having its extra argument
    // ignored.
    if (*kind == "selection" && args->size() == 1) return HapticCall{"selection", std::nullopt};
    return std::nullopt;
}

std::optional<WidgetResizeAnchor> checkResizeAnchor(const JSONValue& anchor) {
    const std::string* text = anchor.asString();
    if (!text) return std::nullopt;
    return resizeAnchorFromRaw(*text);
}

std::optional<std::string> checkRequestData(const JSONValue& data) {
    const std::string* text = textWithUTF8Length(&data, 1, maxRequestDataBytes);
    if (!text) return std::nullopt;
    return *text;
}

// The result has three states: true, false, and empty for options that break the rules. Callers
// must test for empty before they read the flag.
std::optional<bool> checkRequestOptions(const JSONValue& options) {
    const JSONObject* object = options.asObject();
    if (!object) return std::nullopt;
    // An unknown key refuses the options, so a misspelt "walet" is not silently taken for a
    // request without the flag.
    for (const auto& key : object->keys())
        if (key != "wallet") return std::nullopt;
    const JSONValue* wallet = object->value("wallet");
    if (isOmitted(wallet)) return false;
    return booleanValue(wallet);
}

// The limit counts UTF-16 units, not bytes or characters: a character outside the basic plane uses
// two of the 256.
std::optional<std::string> checkCopyText(const JSONValue& text) {
    const std::string* checked = textWithUTF16Length(&text, 1, maxCopyTextLength);
    if (!checked) return std::nullopt;
    return *checked;
}

// A method that is not a text is answered with false.
bool allowedInPreview(const JSONValue& method) {
    const std::string* name = method.asString();
    return name && contains(previewMethods, *name);
}

}  // namespace bw::SdkPolicy
