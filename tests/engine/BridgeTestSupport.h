// Shared by the bridge, request and wallet suites: a delegate that also records the SDK's actions
// and keeps each request's completion for the test to settle, and the bridge calls a widget makes
// through the fixture bundle.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/EngineTestSupport.h"

namespace bw::test {

class BridgeDelegate : public RecordingDelegate {
public:
    // Set before the engine starts: requests and wallet calls are then settled at once with it.
    std::optional<WidgetRequestOutcome> settleAtOnce;

    void engineAction(SandboxEngine&, const WidgetAction& action) override {
        if (auto* open = std::get_if<WidgetAction::OpenLink>(&action.value)) return record("action", "openLink", open->url.string());
        if (auto* open = std::get_if<WidgetAction::OpenBriskloLink>(&action.value))
            return record("action", "openBriskloLink", open->url.string());
        if (std::holds_alternative<WidgetAction::Haptic>(action.value)) return record("action", "haptic");
        record("action", "ready");
    }
    void engineResizeAnchor(SandboxEngine&, WidgetResizeAnchor anchor) override {
        record("anchor", std::string(rawValue(anchor)));
    }
    void engineWatchesPublicData(SandboxEngine&, bool watch) override { record("watch", watch ? "true" : "false"); }
    void engineCopyText(SandboxEngine&, const std::string& text) override { record("copy", text); }
    void engineRequest(SandboxEngine&, const WidgetRequest& request, WidgetRequestCompletion respond) override {
        record("request", request.data, request.wallet ? "wallet" : "");
        keep(std::move(respond));
    }
    void engineWallet(SandboxEngine&, const WalletCall& call, WidgetRequestCompletion respond) override {
        record("wallet", std::string(call.method()), call.data());
        keep(std::move(respond));
    }

    // The completion of the n-th request or wallet call handed over (counting from 0).
    WidgetRequestCompletion completion(size_t n) {
        std::lock_guard lock(completionsMutex_);
        return completions_.at(n);
    }

    // Every diagnostic ("code detail") but the boot's own timing report.
    std::vector<std::string> diagsAfterBoot() const {
        std::vector<std::string> out;
        for (const auto& e : entries())
            if (e.what == "diag" && e.a != "boot") out.push_back(e.a + " " + e.b);
        return out;
    }

    // The answer records the widget received, in order.
    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (const auto& text : logs("trace"))
            if (text.starts_with("bridge ")) out.push_back(text.substr(7));
        return out;
    }

private:
    void keep(WidgetRequestCompletion respond) {
        if (settleAtOnce) return respond.settle(*settleAtOnce);
        std::lock_guard lock(completionsMutex_);
        completions_.push_back(std::move(respond));
    }

    std::mutex completionsMutex_;
    std::vector<WidgetRequestCompletion> completions_;
};

// The script of one bridge call: `__host("bridge", JSON.stringify([method, ...args]))`.
inline std::string bridgeCall(const std::string& method, const std::string& argsJson) {
    std::string call = "[";
    JSONValue::appendQuoted(method, call);
    call += "," + argsJson + "]";
    std::string js = "t.host(\"bridge\", ";
    JSONValue::appendQuoted(call, js);
    return js + ");";
}

inline std::string requestCall(int id, const std::string& data, bool wallet = false) {
    std::string args = "[" + std::to_string(id) + ",";
    JSONValue::appendQuoted(data, args);
    return bridgeCall("request", args + (wallet ? ",{\"wallet\":true}]" : "]"));
}

inline std::string signDataCall(int id) {
    return bridgeCall("wallet", "[" + std::to_string(id) + R"(,"signData",{"type":"text","text":"sign me"},"d"])");
}

inline SandboxConfig bridgeConfig(SandboxPolicy policy, WidgetContext context = {}, bool visible = true) {
    SandboxConfig config = testConfig();
    config.policy = policy;
    config.context = context;
    config.visible = visible;
    return config;
}

// An engine on the fixture bundle whose delegate is a BridgeDelegate.
struct BridgeEngine {
    std::shared_ptr<BridgeDelegate> delegate;
    BootedEngine booted;

    explicit BridgeEngine(SandboxConfig config, std::optional<WidgetRequestOutcome> settleAtOnce = std::nullopt,
                          QuickJSBackend backend = QuickJSBackend::native,
                          std::shared_ptr<const SandboxResources> resources = fixtureResources(),
                          std::string html = "<p>hi</p>")
        : delegate(makeDelegate(std::move(settleAtOnce))),
          booted(delegate, std::move(config), backend, std::move(resources), std::move(html)) {}

    LocalSandboxEngine& engine() { return *booted.engine; }
    void run(const std::string& js) { booted.run(js); }
    // Runs `js` in the activation event of a tap.
    void tap(int64_t gesture, const std::string& js) {
        booted.engine->activationEvent(jsEvent(js), gesture);
        settle(*booted.engine);
    }
    void settleCall(size_t n, WidgetRequestOutcome outcome) {
        delegate->completion(n).settle(std::move(outcome));
        settle(*booted.engine);
    }

private:
    static std::shared_ptr<BridgeDelegate> makeDelegate(std::optional<WidgetRequestOutcome> settleAtOnce) {
        auto delegate = std::make_shared<BridgeDelegate>();
        delegate->settleAtOnce = std::move(settleAtOnce);
        return delegate;
    }
};

inline WidgetRequestOutcome answerWith(std::optional<std::string> result) {
    return WidgetRequestOutcome{WidgetRequestAnswer{std::move(result)}};
}

inline WidgetRequestOutcome failWith(WidgetRequestFailure failure) { return WidgetRequestOutcome{failure}; }

// The answer record of a refused call.
inline std::string refused(int id, const std::string& error, const std::string& reason) {
    return R"({"type":"answer","id":)" + std::to_string(id) + R"(,"error":")" + error + R"(","reason":")" + reason +
           R"("})";
}

}  // namespace bw::test
