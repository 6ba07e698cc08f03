// Every SDK check on widget-controlled JSON, and on raw bytes taken as a text. Besides crashes and
// undefined behaviour it checks that accepted values are stable: a normalised link checks to
// itself, and an accepted viewer, transaction or sign-data payload survives its own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "WidgetSandbox/protocol/SdkPolicyBridge.h"
#include "WidgetSandbox/protocol/SdkPolicyData.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "WidgetSandbox/protocol/SdkPolicyWallet.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzTarget.h"

namespace bw {

using bw::fuzz::require;

namespace {

const SdkPolicy::LinkHosts hosts{{"brisk.example", "b.test"}};

void checkLinks(const JSONValue& value) {
    for (std::string_view method : {"openLink", "openBriskloLink"}) {
        auto link = SdkPolicy::checkLink(method, value, hosts);
        if (!link) continue;
        require(link->size() <= SdkPolicy::maxLinkLength);
        require(SdkPolicy::checkLink(method, JSONValue::string(*link), hosts) == link);
        require(URL::parse(*link).has_value());
    }
}

void checkEverything(const JSONValue& value) {
    checkLinks(value);
    SdkPolicy::checkHaptic(value);
    SdkPolicy::checkRequestOptions(value);
    SdkPolicy::checkCopyText(value);
    SdkPolicy::checkRequestData(value);
    SdkPolicy::checkWidgetData(value, false);
    SdkPolicy::checkWidgetData(value, true);
    SdkPolicy::checkThemeParams(value);
    SdkPolicy::checkLocale(value);
    SdkPolicy::checkStorageCommit(value);
    SdkPolicy::checkRequestAnswer(value);
    SdkPolicy::checkWalletAddress(value);

    auto viewer = SdkPolicy::checkViewer(value);
    if (viewer.viewer) {
        auto again = SdkPolicy::checkViewer(*viewer.viewer);
        require(again.viewer == viewer.viewer && again.rejected.empty());
        require(JSONValue::parse(viewer.viewer->jsonText()).has_value());
    }
    if (auto transaction = SdkPolicy::checkWalletTransaction(value)) {
        auto parsed = JSONValue::parse(transaction->jsonText());
        require(parsed && SdkPolicy::checkWalletTransaction(*parsed) == transaction);
    }
    if (auto payload = SdkPolicy::checkSignDataPayload(value))
        require(SdkPolicy::checkSignDataPayload(JSONValue::object(payload->json())) == payload);

    if (const JSONValue::Array* array = value.asArray(); array && !array->empty()) {
        JSONValue::Array rest(array->begin() + 1, array->end());
        if (auto action = SdkPolicy::checkBridgeCall((*array)[0], JSONValue::array(std::move(rest)), hosts))
            WidgetAction::make(*action);
    }
}

}  // namespace

BW_FUZZ_TARGET(SdkPolicyFuzzer) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto value = JSONValue::parse(bytes)) checkEverything(*value);
    // The same bytes as a text value: invalid UTF-8 must be refused, never passed on.
    checkEverything(JSONValue::string(std::string(bytes)));
    URL::parse(bytes);
    return 0;
}

}  // namespace bw
