// The widget SDK's Promises on the built sandbox bundle: requests and wallet calls resolve with the
// owner's answer and reject with the code and reason of every refusal, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/BridgeTestSupport.h"

namespace bw::test {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<const SandboxResources> builtResources() {
    static auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    return resources;
}

// Each call starts when the one before has settled; a second request while the first is in flight
// is refused at once.
const char* requestsWidget = R"(<p>requests</p>
<script>
const ok = (what) => (r) => console.log(what + " resolved " + r);
const failed = (what) => (e) => console.log(what + " rejected " + e.code + " " + e.reason + " " + (e instanceof Error));
widget.request("first").then((r) => {
  ok("first")(r);
  return widget.wallet.signData({ type: "text", text: "sign me" }, "d");
}).then(ok("wallet"), failed("wallet"))
  .then(() => widget.request("last")).then(ok("last"), failed("last"));
widget.request("second").then(ok("second"), failed("second"));
</script>)";

class SandboxBundleRequests : public ::testing::TestWithParam<QuickJSBackend> {};

TEST_P(SandboxBundleRequests, PromisesResolveAndRejectWithCodeAndReason) {
    WidgetContext context;
    context.canQuery = true;
    context.wallet = true;
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, context), std::nullopt, GetParam(), builtResources(),
                        requestsWidget);
    ASSERT_THAT(bridge.delegate->deaths(), ::testing::IsEmpty());
    ASSERT_THAT(bridge.delegate->texts("request"), ElementsAre("first"));

    bridge.settleCall(0, answerWith("A"));
    ASSERT_THAT(bridge.delegate->texts("wallet"), ElementsAre("signData d"));
    bridge.settleCall(1, failWith(WidgetRequestFailure::rejected));
    ASSERT_THAT(bridge.delegate->texts("request"), ElementsAre("first", "last"));
    bridge.settleCall(2, WidgetRequestOutcome::unsupported());

    EXPECT_THAT(bridge.delegate->logs("log"),
                ElementsAre("second rejected BUSY busy true", "first resolved A", "wallet rejected REJECTED null true",
                            "last rejected NOT_ALLOWED unsupported true"));
}

INSTANTIATE_TEST_SUITE_P(Backends, SandboxBundleRequests, ::testing::ValuesIn(backendsOfThisBuild()), backendName);

}  // namespace
}  // namespace bw::test
