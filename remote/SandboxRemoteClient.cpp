/*
 * Turns each callback from the far engine into one call on the facade, holding a strong reference
 * only while that call runs. Plain messages pass through with their arguments unchanged. Widget
 * requests and wallet calls are checked here first, and reach the facade through the same method
 * as an optional that is empty when the check fails. Queries are the one path that returns a
 * value, so they need an answer even without a facade.
 */
#include "remote/SandboxRemoteClient.h"

#include "remote/RemoteSandboxEngine.h"
#include "WidgetSandbox/protocol/SdkPolicyBridge.h"

namespace bw {

// The locked pointer lives until the body ends, so the facade cannot be destroyed in the middle of
// a call. The body is not evaluated at all when the lock fails. A comma in it must sit inside
// parentheses, or the preprocessor takes it for a second macro argument.
#define BW_WITH_FACADE(body)                 \
    do {                                     \
        if (auto facade = engine_.lock()) body; \
    } while (false)

std::optional<WalletCall> SandboxRemoteClient::decodeWallet(std::span<const uint8_t> blob) {
    // The size is checked before parsing, so an oversized blob costs no JSON work.
    if (blob.size() > maxWalletBytes) return std::nullopt;
    auto parsed = JSONValue::parse(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    if (!parsed) return std::nullopt;
    // Runs the same policy check as a bridge call named "wallet", with the parsed JSON as its
    // arguments. A result that is any other kind of action is refused as well.
    auto action = SdkPolicy::checkBridgeCall(JSONValue::string("wallet"), *parsed);
    auto wallet = action ? std::get_if<SdkPolicy::Action::Wallet>(&action->value) : nullptr;
    if (!wallet) return std::nullopt;
    return wallet->call;
}

void SandboxRemoteClient::remoteTaskStarted() { BW_WITH_FACADE(facade->receiveRemoteTaskStarted()); }
void SandboxRemoteClient::remoteTaskCompleted() { BW_WITH_FACADE(facade->receiveRemoteTaskCompleted()); }
void SandboxRemoteClient::remoteOps(const std::string& ops, const StagedCanvasBatches& canvas) {
    BW_WITH_FACADE(facade->receiveRemoteOps(ops, canvas));
}
void SandboxRemoteClient::remoteBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas) {
    BW_WITH_FACADE(facade->receiveRemoteBinaryOps(payload, canvas));
}

LayoutQueryAnswer SandboxRemoteClient::remoteQuery(const std::string& query) {
    // Runs on the caller's thread and returns the facade's answer directly, unlike the void
    // callbacks.
    if (auto facade = engine_.lock()) return facade->answerRemoteQuery(query);
    return {std::string(deadQueryAnswer), std::nullopt};
}

void SandboxRemoteClient::remoteListen(const std::string& text) { BW_WITH_FACADE(facade->receiveRemoteListen(text)); }
void SandboxRemoteClient::remotePreventDefault(const std::string& text) {
    BW_WITH_FACADE(facade->receiveRemotePreventDefault(text));
}
void SandboxRemoteClient::remoteAnim(const std::string& text) { BW_WITH_FACADE(facade->receiveRemoteAnim(text)); }
void SandboxRemoteClient::remoteRequestsFrame() { BW_WITH_FACADE(facade->receiveRemoteRequestsFrame()); }
void SandboxRemoteClient::remoteLog(const std::string& level, const std::string& text) {
    BW_WITH_FACADE(facade->receiveRemoteLog(level, text));
}
void SandboxRemoteClient::remoteDiag(const std::string& kind, const std::string& detail) {
    BW_WITH_FACADE(facade->receiveRemoteDiag(kind, detail));
}
void SandboxRemoteClient::remoteBridge(const std::string& method, const std::string& argsJson) {
    BW_WITH_FACADE(facade->receiveRemoteBridge(method, argsJson));
}
void SandboxRemoteClient::remoteCopyText(const std::string& text) {
    BW_WITH_FACADE(facade->receiveRemoteCopyText(text));
}

void SandboxRemoteClient::remoteRequest(int64_t id, const std::string& data, bool wallet) {
    // Stays empty when the policy check refuses the data. The id is forwarded either way, so the
    // facade hears of the refused request too.
    std::optional<RemoteSandboxEngine::ClientRequest> request;
    if (auto checked = SdkPolicy::checkRequestData(JSONValue::string(data)))
        request = WidgetRequest{*checked, wallet};
    BW_WITH_FACADE(facade->receiveRemoteRequest(id, std::move(request)));
}

void SandboxRemoteClient::remoteWallet(int64_t id, const std::vector<uint8_t>& payload) {
    // Decoding sits inside the body, so no payload is parsed once the facade is gone. A payload
    // that does not decode still reaches the facade under its id, with an empty request.
    BW_WITH_FACADE({
        std::optional<RemoteSandboxEngine::ClientRequest> request;
        if (auto call = decodeWallet(payload)) request = std::move(*call);
        facade->receiveRemoteRequest(id, std::move(request));
    });
}

void SandboxRemoteClient::remoteStorage(const std::string& commitJson) {
    BW_WITH_FACADE(facade->receiveRemoteStorage(commitJson));
}
void SandboxRemoteClient::remoteResizeAnchor(const std::string& anchor) {
    BW_WITH_FACADE(facade->receiveRemoteResizeAnchor(anchor));
}
void SandboxRemoteClient::remoteWatchesPublicData(bool watches) {
    BW_WITH_FACADE(facade->receiveRemoteWatchesPublicData(watches));
}
void SandboxRemoteClient::remoteLoaded() { BW_WITH_FACADE(facade->receiveRemoteLoaded()); }
void SandboxRemoteClient::remoteStats(const SandboxStats& stats) { BW_WITH_FACADE(facade->receiveRemoteStats(stats)); }
void SandboxRemoteClient::remoteDied(const std::string& reason) { BW_WITH_FACADE(facade->remoteDie(reason, false)); }
void SandboxRemoteClient::remoteDisconnected() {
    BW_WITH_FACADE(facade->remoteDisconnected());
}

#undef BW_WITH_FACADE

}  // namespace bw
