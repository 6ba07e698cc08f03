// The widget SDK's Promises on the built sandbox bundle: requests and wallet calls resolve with the
// owner's answer and reject with the code and reason of every refusal, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/engine/BridgeTestSupport.h"

namespace bw::test {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<const SandboxResources> bundleResources() {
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
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, context), std::nullopt, GetParam(), bundleResources(),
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

// Data the bridge would drop unanswered is refused at the call, so no Promise is left pending.
TEST_P(SandboxBundleRequests, DataOutsideOneTo64BytesThrowsAtTheCall) {
    WidgetContext context;
    context.canQuery = true;
    BridgeEngine bridge(bridgeConfig(SandboxPolicy::compat, context), std::nullopt, GetParam(), bundleResources(),
                        R"(<p>sizes</p>
<script>
for (const data of ["", "x".repeat(65), "\u00e9".repeat(33), "\u00e9".repeat(32)]) {
  try {
    widget.request(data);
    console.log(data.length + " sent");
  } catch (e) {
    console.log(data.length + " " + e.name);
  }
}
</script>)");
    ASSERT_THAT(bridge.delegate->deaths(), ::testing::IsEmpty());
    EXPECT_THAT(bridge.delegate->logs("log"), ElementsAre("0 RangeError", "65 RangeError", "33 RangeError", "32 sent"));
    std::string sixtyFourBytes;
    for (int i = 0; i < 32; ++i) sixtyFourBytes += "\xC3\xA9";
    EXPECT_THAT(bridge.delegate->texts("request"), ElementsAre(sixtyFourBytes));
}

INSTANTIATE_TEST_SUITE_P(Backends, SandboxBundleRequests, ::testing::ValuesIn(backendsOfThisBuild()), backendName);

}  // namespace
}  // namespace bw::test
