/*
 * Runs method names, arguments and links through the bridge policy and compares the outcome with
 * the checked Action or text, where an empty optional means that the call is refused.
 * checkBridgeCall covers whole calls, while checkCopyText, checkRequestData and checkLink are also
 * tried on their own with values that are awkward to write as JSON. The length limits count
 * different things: bytes for request data, UTF-16 units for copied text, and the escaped result
 * for links. Most tests pass productHosts explicitly; the last one relies on the process-wide
 * list, which it replaces for one block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WidgetSandbox/protocol/SdkPolicyBridge.h"
#include "platform/ProcessSettings.h"
#include "tests/protocol/SdkTestSupport.h"

namespace bw::SdkPolicy {
namespace {

using bw::testing::json;

// These hosts and their subdomains divide the two link methods: openLink refuses them and
// openBriskloLink takes nothing else.
const LinkHosts productHosts{{"brisk.example", "brisk-cdn.example", "app.test"}};
// Passes the address check by its form alone, as the accepted sendTransaction case shows.
const std::string shortAddress(48, 'A');

// Repeats whole multi-byte sequences, which the count constructor of std::string can't do because
// it takes a single char.
std::string repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Both texts are parsed as JSON, so a case can also pass a method that is no string, such as 5 or
// null, or arguments that are no list, such as {}.
std::optional<Action> call(const std::string& method, const std::string& arguments) {
    return checkBridgeCall(json(method), json(arguments), productHosts);
}

TEST(SdkBridgeCall, MethodsAndArguments) {
    struct Case {
        // JSON text, so a method name carries its own quotes inside the raw string.
        std::string method;
        std::string arguments;
        // Empty when the call must be refused; a bad argument refuses the whole call instead of
        // being dropped or repaired.
        std::optional<Action> expected;
    };
    const std::string tx = R"({"messages":[{"address":")" + shortAddress + R"(","amount":"1"}]})";
    // What tx must turn into: its one message, with every optional field that the JSON left out
    // still unset.
    const WalletTransaction checkedTx{std::nullopt, std::nullopt, std::nullopt, {{shortAddress, "1", std::nullopt, std::nullopt}}};
    // Argument counts are exact, so a trailing null is one too many for selection. A request
    // number must be whole and lie between 1 and 2147483647, the largest 32-bit signed value; 1.0
    // passes as 1. The wallet option may be missing or null, both meaning false, but an unknown
    // key beside it or null in place of the options refuses the call. Wallet arguments come as
    // number, kind, payload and data, and the payload must suit the kind, so signData refuses a
    // transaction.
    const std::vector<Case> cases = {
        {R"("ready")", "[]", Action{Action::Ready{}}},
        {R"("ready")", "[1]", std::nullopt},
        {R"("ready")", "{}", std::nullopt},
        {"5", "[]", std::nullopt},
        {"null", "[]", std::nullopt},
        {R"("Ready")", "[]", std::nullopt},
        {R"("close")", "[]", std::nullopt},
        {R"("openLink")", R"(["https://example.org/a"])", Action{Action::OpenLink{"https://example.org/a"}}},
        {R"("openLink")", R"(["https://example.org","x"])", std::nullopt},
        {R"("openLink")", "[]", std::nullopt},
        {R"("openBriskloLink")", R"(["https://brisk.example/c"])", Action{Action::OpenBriskloLink{"https://brisk.example/c"}}},
        {R"("haptic")", R"(["impact","light"])", Action{Action::Haptic{{"impact", "light"}}}},
        {R"("haptic")", R"(["notification","warning"])", Action{Action::Haptic{{"notification", "warning"}}}},
        {R"("haptic")", R"(["selection"])", Action{Action::Haptic{{"selection", std::nullopt}}}},
        {R"("haptic")", R"(["impact"])", std::nullopt},
        {R"("haptic")", R"(["impact","huge"])", std::nullopt},
        {R"("haptic")", R"(["impact","light","x"])", std::nullopt},
        {R"("haptic")", R"(["notification","light"])", std::nullopt},
        {R"("haptic")", R"(["selection","x"])", std::nullopt},
        {R"("haptic")", R"(["selection",null])", std::nullopt},
        {R"("haptic")", R"([])", std::nullopt},
        {R"("haptic")", R"([1,"light"])", std::nullopt},
        {R"("setResizeAnchor")", R"(["bottom"])", Action{Action::SetResizeAnchor{WidgetResizeAnchor::bottom}}},
        {R"("setResizeAnchor")", R"(["Bottom"])", std::nullopt},
        {R"("setResizeAnchor")", R"([0])", std::nullopt},
        {R"("watchPublicData")", R"([true])", Action{Action::WatchPublicData{true}}},
        {R"("watchPublicData")", R"([false])", Action{Action::WatchPublicData{false}}},
        {R"("watchPublicData")", R"([1])", std::nullopt},
        {R"("watchPublicData")", R"(["true"])", std::nullopt},
        {R"("watchPublicData")", R"([])", std::nullopt},
        {R"("request")", R"([1.0,"d"])", Action{Action::Request{1, "d", false}}},
        {R"("request")", R"([2147483647,"d",{}])", Action{Action::Request{2147483647, "d", false}}},
        {R"("request")", R"([3,"d",{"wallet":null}])", Action{Action::Request{3, "d", false}}},
        {R"("request")", R"([3,"d",{"wallet":true}])", Action{Action::Request{3, "d", true}}},
        {R"("request")", R"([3,"d",{"wallet":1}])", std::nullopt},
        {R"("request")", R"([3,"d",{"wallet":true,"x":1}])", std::nullopt},
        {R"("request")", R"([3,"d",null])", std::nullopt},
        {R"("request")", R"([3,"d",{},1])", std::nullopt},
        {R"("request")", R"([3])", std::nullopt},
        {R"("request")", R"([0,"d"])", std::nullopt},
        {R"("request")", R"([-1,"d"])", std::nullopt},
        {R"("request")", R"([1.5,"d"])", std::nullopt},
        {R"("request")", R"([2147483648,"d"])", std::nullopt},
        {R"("request")", R"([1e300,"d"])", std::nullopt},
        {R"("request")", R"([true,"d"])", std::nullopt},
        {R"("request")", R"(["1","d"])", std::nullopt},
        {R"("request")", R"([1,""])", std::nullopt},
        {R"("request")", R"([1,5])", std::nullopt},
        {R"("request")", "[1,\"" + std::string(64, 'x') + "\"]", Action{Action::Request{1, std::string(64, 'x'), false}}},
        {R"("request")", "[1,\"" + std::string(65, 'x') + "\"]", std::nullopt},
        // 32 two-byte letters are 64 bytes; one more is 66.
        {R"("request")", "[1,\"" + repeat("\xC3\xA9", 32) + "\"]",
         Action{Action::Request{1, repeat("\xC3\xA9", 32), false}}},
        {R"("request")", "[1,\"" + repeat("\xC3\xA9", 32) + "a\"]", std::nullopt},
        {R"("wallet")", "[7,\"sendTransaction\"," + tx + ",\"data\"]",
         Action{Action::Wallet{7, WalletCall{WalletCall::SendTransaction{checkedTx, "data"}}}}},
        {R"("wallet")", R"([7,"signData",{"type":"text","text":"t"},"data"])",
         Action{Action::Wallet{7, WalletCall{WalletCall::SignData{
                                       {SignDataPayload::Kind::text, "t", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                       "data"}}}}},
        {R"("wallet")", "[7,\"sendTransaction\"," + tx + "]", std::nullopt},
        {R"("wallet")", "[7,\"data\",\"sendTransaction\"," + tx + "]", std::nullopt},
        {R"("wallet")", "[7,\"sendTransfer\"," + tx + ",\"data\"]", std::nullopt},
        {R"("wallet")", "[7,\"signData\"," + tx + ",\"data\"]", std::nullopt},
        {R"("wallet")", "[0,\"sendTransaction\"," + tx + ",\"data\"]", std::nullopt},
        {R"("wallet")", "[7,\"sendTransaction\"," + tx + ",\"\"]", std::nullopt},
        {R"("copyText")", R"(["hi"])", Action{Action::CopyText{"hi"}}},
        {R"("copyText")", R"([""])", std::nullopt},
        {R"("copyText")", R"([5])", std::nullopt},
    };
    for (const auto& c : cases) {
        // Some arguments are long, so the trace shows their first 80 bytes at most.
        SCOPED_TRACE(c.method + " " + c.arguments.substr(0, 80));
        EXPECT_EQ(call(c.method, c.arguments), c.expected);
    }
}

TEST(SdkBridgeCall, CopyTextCountsUTF16Units) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
    // 127 * 2 + 2 = 256 units in 510 bytes, so a limit counted in bytes would wrongly refuse it.
    const std::string at256 = repeat(emoji, 127) + "ab";
    // 128 * 2 + 1 = 257 units but only 129 characters, so a limit counted in characters would let
    // it through.
    const std::string at257 = repeat(emoji, 128) + "a";
    EXPECT_EQ(checkCopyText(JSONValue::string(at256)), at256);
    EXPECT_EQ(checkCopyText(JSONValue::string(std::string(256, 'x'))), std::string(256, 'x'));
    EXPECT_FALSE(checkCopyText(JSONValue::string(at257)));
    EXPECT_FALSE(checkCopyText(JSONValue::string(std::string(257, 'x'))));
    // A lone surrogate written as bytes, and a cut sequence, are not text.
    EXPECT_FALSE(checkCopyText(JSONValue::string("a\xED\xA0\x80")));
    EXPECT_FALSE(checkCopyText(JSONValue::string("a\xC3")));
    // The byte FF occurs nowhere in valid UTF-8, and request data is held to the same rule as
    // copied text.
    EXPECT_FALSE(checkRequestData(JSONValue::string("\xFF")));
}

TEST(SdkBridgeCall, PreviewAndPrivilegedMethods) {
    EXPECT_TRUE(allowedInPreview(JSONValue::string("ready")));
    EXPECT_TRUE(allowedInPreview(JSONValue::string("setResizeAnchor")));
    EXPECT_FALSE(allowedInPreview(JSONValue::string("openLink")));
    // A method that is not a string is answered with no rather than with an error.
    EXPECT_FALSE(allowedInPreview(JSONValue::number(1)));
    EXPECT_FALSE(allowedInPreview(JSONValue()));
    // Takes the bare name and not a JSON value, unlike allowedInPreview.
    EXPECT_TRUE(isPrivilegedMethod("copyText"));
    EXPECT_FALSE(isPrivilegedMethod("haptic"));
}

TEST(SdkLink, LinkTable) {
    struct Case {
        std::string method;
        // Raw bytes rather than JSON text; the loop wraps them with JSONValue::string, so broken
        // UTF-8 reaches the check without passing a parser.
        std::string link;
        // The link as it is to be opened, which can differ from the one passed in.
        std::optional<std::string> expected;
    };
    // An accepted link changes in two ways only: scheme and host go to lower case, and bytes
    // beyond ASCII are percent-encoded, so the three bytes of the euro sign become %E2%82%AC. Path
    // case, the digits of a port, existing escapes and a missing path stay as written. Host labels
    // have 1 to 63 letters, digits or hyphens, with no hyphen at either end, and ports end at
    // 65535. A percent sign needs two hex digits after it.
    const std::vector<Case> cases = {
        {"openLink", "https://example.org", "https://example.org"},
        {"openLink", "https://example.org/a/b?c=d&e#f", "https://example.org/a/b?c=d&e#f"},
        {"openLink", "HTTPS://Example.ORG/Path", "https://example.org/Path"},
        {"openLink", "https://example.org/caf\xC3\xA9", "https://example.org/caf%C3%A9"},
        {"openLink", "https://example.org/\xE2\x82\xAC?\xF0\x9F\x98\x80", "https://example.org/%E2%82%AC?%F0%9F%98%80"},
        {"openLink", "https://example.org?q", "https://example.org?q"},
        {"openLink", "https://example.org#top", "https://example.org#top"},
        {"openLink", "https://example.org:0/", "https://example.org:0/"},
        {"openLink", "https://example.org:00443/", "https://example.org:00443/"},
        {"openLink", "https://example.org:65535", "https://example.org:65535"},
        {"openLink", "https://a-b.c0.example/%2f%Aa", "https://a-b.c0.example/%2f%Aa"},
        {"openLink", "https://x/" + std::string("-._~:/?#[]@!$&'()*+,;=") , "https://x/-._~:/?#[]@!$&'()*+,;="},
        {"openLink", "http://example.org", std::nullopt},
        {"openLink", "https:/example.org", std::nullopt},
        {"openLink", "ftp://example.org", std::nullopt},
        {"openLink", "javascript:alert(1)", std::nullopt},
        {"openLink", "https://", std::nullopt},
        {"openLink", "https:/", std::nullopt},
        {"openLink", "https://user@example.org", std::nullopt},
        {"openLink", "https://user:pw@example.org/", std::nullopt},
        {"openLink", "https://example.org:", std::nullopt},
        {"openLink", "https://example.org:65536", std::nullopt},
        {"openLink", "https://example.org:123456", std::nullopt},
        {"openLink", "https://example.org:8a", std::nullopt},
        {"openLink", "https://example.org:80:80", std::nullopt},
        {"openLink", "https://-example.org", std::nullopt},
        {"openLink", "https://example-.org", std::nullopt},
        {"openLink", "https://example..org", std::nullopt},
        {"openLink", "https://example.org.", std::nullopt},
        {"openLink", "https://.example.org", std::nullopt},
        {"openLink", "https://ex_ample.org", std::nullopt},
        {"openLink", "https://[::1]/", std::nullopt},
        {"openLink", "https://caf\xC3\xA9.example", std::nullopt},
        {"openLink", "https://" + std::string(64, 'a') + ".org", std::nullopt},
        {"openLink", "https://" + std::string(63, 'a') + ".org", "https://" + std::string(63, 'a') + ".org"},
        {"openLink", "https://example.org/a b", std::nullopt},
        {"openLink", "https://example.org/\"", std::nullopt},
        {"openLink", "https://example.org/<x>", std::nullopt},
        {"openLink", "https://example.org/a\\b", std::nullopt},
        {"openLink", "https://example.org/{x}", std::nullopt},
        {"openLink", "https://example.org/a|b", std::nullopt},
        {"openLink", "https://example.org/^", std::nullopt},
        {"openLink", "https://example.org/`", std::nullopt},
        {"openLink", "https://example.org/\t", std::nullopt},
        {"openLink", "https://example.org/\x7F", std::nullopt},
        {"openLink", "https://example.org/%", std::nullopt},
        {"openLink", "https://example.org/%4", std::nullopt},
        {"openLink", "https://example.org/%4G", std::nullopt},
        {"openLink", "https://example.org/a\xED\xA0\x80", std::nullopt},
        // Product hosts: only through openBriskloLink, subdomains included.
        {"openLink", "https://brisk.example/x", std::nullopt},
        {"openLink", "https://a.b.Brisk.Example/x", std::nullopt},
        {"openLink", "https://app.test", std::nullopt},
        {"openLink", "https://notbrisk.example/x", "https://notbrisk.example/x"},
        {"openLink", "https://brisk.example.org/x", "https://brisk.example.org/x"},
        {"openBriskloLink", "https://brisk.example/x", "https://brisk.example/x"},
        {"openBriskloLink", "https://t.BRISK-CDN.example:8080/y", "https://t.brisk-cdn.example:8080/y"},
        {"openBriskloLink", "https://example.org/x", std::nullopt},
        {"openBriskloLink", "https://notbrisk.example/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.link);
        // A product host matches in full or after a dot. So a.b.Brisk.Example belongs to
        // brisk.example, while notbrisk.example merely ends with the same letters and
        // brisk.example.org merely begins with them; openLink accepts both of those.
        EXPECT_EQ(checkLink(c.method, JSONValue::string(c.link), productHosts), c.expected);
    }
    // A number or a default JSONValue is refused, not converted to text.
    EXPECT_FALSE(checkLink("openLink", JSONValue::number(1), productHosts));
    EXPECT_FALSE(checkLink("openLink", JSONValue(), productHosts));
}

TEST(SdkLink, LengthLimits) {
    const std::string prefix = "https://example.org/";  // 20 bytes
    // 20 + 236 = 256 bytes, the longest link accepted. It is plain ASCII, so escaping adds nothing
    // and the result equals the input.
    const std::string at256 = prefix + std::string(236, 'a');
    EXPECT_EQ(checkLink("openLink", JSONValue::string(at256), productHosts), at256);
    EXPECT_FALSE(checkLink("openLink", JSONValue::string(at256 + "a"), productHosts)) << "257 bytes fail at once";
    // 240 bytes in, but each two-byte letter becomes six escape characters: too long once written.
    const std::string grows = prefix + repeat("\xC3\xA9", 40);
    // The link goes in as 20 + 40 * 2 = 100 bytes and would come out as 20 + 40 * 6 = 260. Staying
    // under the limit here ties the refusal below to the written length and not to the input.
    ASSERT_LE(grows.size(), 256u);
    EXPECT_FALSE(checkLink("openLink", JSONValue::string(grows), productHosts));
    const std::string fits = prefix + repeat("\xC3\xA9", 39);  // 20 + 39 * 6 = 254
    // One letter fewer than above fits, and the result is the escaped text, not the link passed
    // in.
    EXPECT_EQ(checkLink("openLink", JSONValue::string(fits), productHosts), prefix + repeat("%C3%A9", 39));
    EXPECT_FALSE(checkLink("openLink", JSONValue::string("https://" + std::string(254, 'a')), productHosts))
        << "a host of 254 units";
}

TEST(SdkLink, ProcessWideHostsAreASetting) {
    // The value before any scope, checked again after the block to show that leaving it brings the
    // defaults back.
    EXPECT_EQ(*briskloHosts(), LinkHosts{});
    {
        // Configured names are compared in lower case.
        SettingsScope<LinkHosts> custom(LinkHosts{{"Custom.Example"}});
        // Without a host argument checkLink reads the process-wide list, so this result depends on
        // the scope above being alive.
        EXPECT_EQ(checkLink("openBriskloLink", JSONValue::string("https://x.custom.example/")),
                  "https://x.custom.example/");
        EXPECT_EQ(checkLink("openBriskloLink", JSONValue::string("https://CUSTOM.example/")), "https://custom.example/");
        // The custom name now counts as a product host, so openLink has to refuse it.
        EXPECT_FALSE(checkLink("openLink", JSONValue::string("https://custom.example/")));
        // Sharing the ending is not enough for a configured name either; there must be a dot
        // before it.
        EXPECT_FALSE(checkLink("openBriskloLink", JSONValue::string("https://xcustom.example/")));
        // The scope replaces the list instead of adding to it. brisk.example is in productHosts
        // but not in the custom list, so here openLink accepts it, which also shows that the short
        // form of checkBridgeCall uses the same setting.
        EXPECT_EQ(checkBridgeCall(JSONValue::string("openLink"), json(R"(["https://brisk.example"])")),
                  Action{Action::OpenLink{"https://brisk.example"}});
    }
    EXPECT_EQ(*briskloHosts(), LinkHosts{});
    // The loop's reference to the member keeps the temporary LinkHosts alive until the loop ends.
    // The .example ending is reserved, so a built-in name that has it can't be a registered site.
    for (const auto& host : LinkHosts{}.hosts) EXPECT_TRUE(host.ends_with(".example")) << host;
}

}  // namespace
}  // namespace bw::SdkPolicy
