/*
 * Covers wallet calls from both ends: how transaction and sign-data records are written as JSON,
 * and which JSON payloads the checks accept and turn into such records. Writing applies no rules,
 * so a record may hold combinations that the checks would refuse. The tables test just whether a
 * payload passes; separate tests compare the resulting record field by field. The strings and
 * helpers at the top supply valid parts, so that a refused case usually differs from a valid
 * payload in one place.
 */
#include <gtest/gtest.h>

#include <string>

#include "WidgetSandbox/protocol/SdkPolicyWallet.h"
#include "WidgetSandbox/protocol/WalletCall.h"
#include "tests/protocol/SdkTestSupport.h"

namespace bw {
namespace {

using testing::json;
using testing::matchesJSON;

// The short address form: 48 characters of the URL-safe base64 alphabet.
const std::string shortAddress(48, 'A');
// The raw form is a prefix of "0:" or "-1:" followed by 64 hex digits.
const std::string rawAddress = "0:" + std::string(64, 'f');
const std::string rawMasterAddress = "-1:" + std::string(64, '0');

// Adds quotes but escapes nothing, so the text must not contain quotes, backslashes or control
// characters.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A transaction with one message whose other members are spliced in.
std::string transaction(const std::string& messageExtra, const std::string& topExtra = "") {
    // Both extras go in directly after a finished member, so a non-empty one must begin with its
    // own comma. For example, a topExtra of ,"network":"-3" lands between the messages array and
    // the closing brace.
    return R"({"messages":[{"address":")" + shortAddress + R"(","amount":"1")" + messageExtra + "}]" + topExtra + "}";
}

// json() builds an object and jsonText() writes text, and the two must describe the same
// transaction. An optional member without a value is left out, not written as null.
TEST(WalletRecords, TransactionJsonForms) {
    WalletTransaction minimal{std::nullopt, std::nullopt, std::nullopt, {{"addr", "5", std::nullopt, std::nullopt}}};
    EXPECT_TRUE(matchesJSON(minimal.json(), R"({"messages":[{"address":"addr","amount":"5"}]})"));
    EXPECT_TRUE(matchesJSON(minimal.jsonText(), R"({"messages":[{"address":"addr","amount":"5"}]})"));

    WalletTransaction full{4294967295, "-239", "from", {{"a", "1", "p==", "s"}, {"b", "2", std::nullopt, "t"}}};
    const char* expected = R"({"valid_until":4294967295,"network":"-239","from":"from","messages":[
        {"address":"a","amount":"1","payload":"p==","stateInit":"s"},{"address":"b","amount":"2","stateInit":"t"}]})";
    EXPECT_TRUE(matchesJSON(full.json(), expected));
    EXPECT_TRUE(matchesJSON(full.jsonText(), expected));
    // Searched in the text itself because the comparison above works on parsed values, where a
    // fraction of .0 would go unnoticed.
    EXPECT_NE(full.jsonText().find(R"("valid_until":4294967295)"), std::string::npos) << "an integer, no fraction";
    // Writing does not validate: a transaction without messages gets an empty array here, although
    // the check refuses such a payload.
    EXPECT_TRUE(matchesJSON(WalletTransaction{}.json(), R"({"messages":[]})"));

    WalletTransaction large = minimal;
    // This is 2^53 + 1, which a double cannot hold; a detour through one would write
    // 9007199254740992. The value is far above what the check allows and serves to test the writer
    // alone.
    large.validUntil = 9007199254740993;
    EXPECT_NE(large.jsonText().find(R"("valid_until":9007199254740993)"), std::string::npos);
}

// The writer puts out each member that has a value, whatever the kind. Keeping to the members that
// belong to a kind is the job of checkSignDataPayload.
TEST(WalletRecords, SignDataJsonAndCalls) {
    SignDataPayload binary{SignDataPayload::Kind::binary, std::nullopt, "AAAA", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt};
    EXPECT_TRUE(matchesJSON(binary.json(), R"({"type":"binary","bytes":"AAAA"})"));
    // A text payload that also carries bytes, schema and cell, which the check would refuse, is
    // still written in full.
    SignDataPayload mixed{SignDataPayload::Kind::text, "hi", "AAAA", "s", "c", "-3", "f"};
    EXPECT_TRUE(matchesJSON(mixed.json(),
                            R"({"type":"text","text":"hi","bytes":"AAAA","schema":"s","cell":"c","network":"-3","from":"f"})"));
    EXPECT_EQ(signDataKindFromRaw("Binary"), std::nullopt);
    EXPECT_EQ(signDataKindFromRaw("cell"), SignDataPayload::Kind::cell);

    // method() follows from which alternative the call holds, and data() returns the text stored
    // beside the payload in either alternative.
    WalletCall sign{WalletCall::SignData{binary, "req-data"}};
    EXPECT_EQ(sign.method(), "signData");
    EXPECT_EQ(sign.data(), "req-data");
    WalletCall send{WalletCall::SendTransaction{WalletTransaction{}, "d2"}};
    EXPECT_EQ(send.method(), "sendTransaction");
    EXPECT_EQ(send.data(), "d2");
    EXPECT_NE(sign, send);

    // The order of messages is part of a transaction's identity, so swapping two of them makes it
    // unequal.
    WalletMessage a{"a", "1", std::nullopt, std::nullopt}, b{"b", "1", std::nullopt, std::nullopt};
    EXPECT_NE((WalletTransaction{std::nullopt, std::nullopt, std::nullopt, {a, b}}),
              (WalletTransaction{std::nullopt, std::nullopt, std::nullopt, {b, a}}));
}

// Optional members may be null, which counts as absent, but an unknown key at either level refuses
// the payload. Nothing is converted: numbers given as text and text given as numbers both fail.
TEST(WalletChecks, TransactionTable) {
    struct Case {
        std::string name;
        std::string payload;
        bool passes;
    };
    // The longest accepted blob and one byte more. They consist of alphabet characters only, so
    // length is the one thing that differs.
    const std::string blob8192(8192, 'Q');
    const std::string blob8193(8193, 'Q');
    // valid_until runs from 1 to 4294967295, which is 2^32 - 1. Amounts are decimal texts of at
    // most 37 digits without sign or leading zero, though "0" itself passes. The sender may use
    // either address form, a message's destination just the short one. Blobs may end in one or two
    // "=", but their length need not be a multiple of four: "QUJD=" has five characters and
    // passes.
    const std::vector<Case> cases = {
        {"minimal", transaction(""), true},
        {"valid_until max", transaction("", R"(,"valid_until":4294967295)"), true},
        {"valid_until null", transaction("", R"(,"valid_until":null)"), true},
        {"valid_until 1.0", transaction("", R"(,"valid_until":1.0)"), true},
        {"valid_until 0", transaction("", R"(,"valid_until":0)"), false},
        {"valid_until 2^32", transaction("", R"(,"valid_until":4294967296)"), false},
        {"valid_until 1.5", transaction("", R"(,"valid_until":1.5)"), false},
        {"valid_until bool", transaction("", R"(,"valid_until":true)"), false},
        {"valid_until text", transaction("", R"(,"valid_until":"5")"), false},
        {"network -239", transaction("", R"(,"network":"-239")"), true},
        {"network -3", transaction("", R"(,"network":"-3")"), true},
        {"network null", transaction("", R"(,"network":null)"), true},
        {"network without minus", transaction("", R"(,"network":"239")"), false},
        {"network number", transaction("", R"(,"network":-239)"), false},
        {"network empty", transaction("", R"(,"network":"")"), false},
        {"from short", transaction("", R"(,"from":)" + quoted(shortAddress)), true},
        {"from raw", transaction("", R"(,"from":)" + quoted(rawAddress)), true},
        {"from raw master", transaction("", R"(,"from":)" + quoted(rawMasterAddress)), true},
        {"from raw 63 digits", transaction("", R"(,"from":")" + std::string("0:") + std::string(63, 'a') + "\""), false},
        {"from raw bad prefix", transaction("", R"(,"from":")" + std::string("1:") + std::string(64, 'a') + "\""), false},
        {"from number", transaction("", R"(,"from":5)"), false},
        {"unknown top key", transaction("", R"(,"extra":1)"), false},
        {"no messages", R"({"network":"-3"})", false},
        {"empty messages", R"({"messages":[]})", false},
        {"messages object", R"({"messages":{}})", false},
        {"not an object", R"([1])", false},
        {"amount 0", R"({"messages":[{"address":")" + shortAddress + R"(","amount":"0"}]})", true},
        {"amount 37 digits", R"({"messages":[{"address":")" + shortAddress + R"(","amount":")" + std::string(37, '9') + "\"}]}", true},
        {"amount 38 digits", R"({"messages":[{"address":")" + shortAddress + R"(","amount":")" + std::string(38, '9') + "\"}]}", false},
        {"amount leading zero", R"({"messages":[{"address":")" + shortAddress + R"(","amount":"01"}]})", false},
        {"amount sign", R"({"messages":[{"address":")" + shortAddress + R"(","amount":"+1"}]})", false},
        {"amount number", R"({"messages":[{"address":")" + shortAddress + R"(","amount":1}]})", false},
        {"amount empty", R"({"messages":[{"address":")" + shortAddress + R"(","amount":""}]})", false},
        {"no amount", R"({"messages":[{"address":")" + shortAddress + R"("}]})", false},
        {"no address", R"({"messages":[{"amount":"1"}]})", false},
        {"address raw", R"({"messages":[{"address":")" + rawAddress + R"(","amount":"1"}]})", false},
        {"address with =", R"({"messages":[{"address":")" + std::string(47, 'A') + R"(=","amount":"1"}]})", false},
        {"address 47", R"({"messages":[{"address":")" + std::string(47, 'A') + R"(","amount":"1"}]})", false},
        {"address url-safe", R"({"messages":[{"address":")" + std::string(46, '-') + R"(_+","amount":"1"}]})", true},
        {"unknown message key", transaction(R"(,"bounce":true)"), false},
        {"payload one =", transaction(R"(,"payload":"QUJD=")"), true},
        {"payload two =", transaction(R"(,"payload":"QUI==")"), true},
        {"payload three =", transaction(R"(,"payload":"QU===")"), false},
        {"payload only =", transaction(R"(,"payload":"==")"), false},
        {"payload empty", transaction(R"(,"payload":"")"), false},
        {"payload inner =", transaction(R"(,"payload":"QU=I")"), false},
        {"payload null", transaction(R"(,"payload":null)"), true},
        {"payload 8192", transaction(R"(,"payload":")" + blob8192 + "\""), true},
        {"payload 8193", transaction(R"(,"payload":")" + blob8193 + "\""), false},
        {"stateInit space", transaction(R"(,"stateInit":"QU I")"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SdkPolicy::checkWalletTransaction(json(c.payload)).has_value(), c.passes);
    }
}

// Two limits that concern the transaction as a whole: at most 255 messages, and at most 65536
// bytes of blobs over all messages together.
TEST(WalletChecks, TransactionMessageCountAndBlobTotal) {
    // Builds a transaction with count equal messages. An empty payload argument leaves the member
    // out, because an empty payload text would be refused by itself and hide the limit under test.
    auto messages = [](size_t count, const std::string& payload) {
        std::string text = R"({"messages":[)";
        for (size_t i = 0; i < count; ++i) {
            if (i) text += ',';
            text += R"({"address":")" + shortAddress + R"(","amount":"1")";
            if (!payload.empty()) text += R"(,"payload":")" + payload + "\"";
            text += '}';
        }
        return text + "]}";
    };
    EXPECT_TRUE(SdkPolicy::checkWalletTransaction(json(messages(255, ""))));
    EXPECT_FALSE(SdkPolicy::checkWalletTransaction(json(messages(256, ""))));
    // Eight blobs of 8192 bytes reach the total exactly; one byte more fails though each blob fits.
    EXPECT_TRUE(SdkPolicy::checkWalletTransaction(json(messages(8, std::string(8192, 'A')))));
    // Must be a modifiable variable, since the next lines reach into its tree and add a member to
    // the eighth message, index 7.
    auto over = json(messages(8, std::string(8192, 'A')));
    auto& last = (*over.asObject()->value("messages")->asArray())[7];
    // The payloads already total 8 * 8192 = 65536, so this single character makes 65537. It goes
    // into stateInit to show that both kinds of blob count towards the same total.
    last.asObject()->setValue(JSONValue::string("A"), "stateInit");
    EXPECT_FALSE(SdkPolicy::checkWalletTransaction(over));
}

// Accepted values are carried over unchanged: padding stays on "QQ==", unpadded "Qg" gets none,
// and absent members remain nullopt in their own message.
TEST(WalletChecks, TransactionResultKeepsValues) {
    auto checked = SdkPolicy::checkWalletTransaction(json(
        R"({"valid_until":17,"network":"-3","from":")" + rawAddress + R"(","messages":[{"address":")" + shortAddress +
        R"(","amount":"10","payload":"QQ=="},{"address":")" + shortAddress + R"(","amount":"0","stateInit":"Qg"}]})"));
    // Asserted and not just expected, because the next line dereferences the optional.
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, (WalletTransaction{17, "-3", rawAddress,
                                           {{shortAddress, "10", "QQ==", std::nullopt}, {shortAddress, "0", std::nullopt, "Qg"}}}));
}

// The type selects which members are required and which are allowed. A text payload with bytes is
// refused even though both members are valid by themselves, and the type must match in exact lower
// case.
TEST(WalletChecks, SignDataTable) {
    struct Case {
        std::string name;
        std::string payload;
        bool passes;
    };
    // Text may be up to 4096 long and a schema up to 1024; bytes are refused at 4097. The network
    // and from members follow the transaction's rules for each type, so "-1" is no valid network
    // and a null from counts as absent.
    const std::vector<Case> cases = {
        {"text", R"({"type":"text","text":"hello"})", true},
        {"text 4096", R"({"type":"text","text":")" + std::string(4096, 'x') + "\"}", true},
        {"text 4097", R"({"type":"text","text":")" + std::string(4097, 'x') + "\"}", false},
        {"text empty", R"({"type":"text","text":""})", false},
        {"text with NUL", R"({"type":"text","text":"a\u0000b"})", false},
        {"text with bytes", R"({"type":"text","text":"a","bytes":"QQ=="})", false},
        {"text missing", R"({"type":"text"})", false},
        {"text number", R"({"type":"text","text":5})", false},
        {"binary", R"({"type":"binary","bytes":"QUJD"})", true},
        {"binary not base64", R"({"type":"binary","bytes":"QU*D"})", false},
        {"binary 4097", R"({"type":"binary","bytes":")" + std::string(4097, 'Q') + "\"}", false},
        {"cell", R"({"type":"cell","schema":"a#b = C;","cell":"te6c"})", true},
        {"cell without schema", R"({"type":"cell","cell":"te6c"})", false},
        {"cell schema 1025", R"({"type":"cell","schema":")" + std::string(1025, 's') + R"(","cell":"te6c"})", false},
        {"cell schema 1024", R"({"type":"cell","schema":")" + std::string(1024, 's') + R"(","cell":"te6c"})", true},
        {"capital type", R"({"type":"Text","text":"a"})", false},
        {"unknown type", R"({"type":"json","text":"a"})", false},
        {"no type", R"({"text":"a"})", false},
        {"network and from", R"({"type":"text","text":"a","network":"-239","from":")" + rawAddress + "\"}", true},
        {"bad network", R"({"type":"text","text":"a","network":"-1"})", false},
        {"null from", R"({"type":"text","text":"a","from":null})", true},
        {"unknown key", R"({"type":"binary","bytes":"QQ","x":1})", false},
        {"array", R"(["text"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SdkPolicy::checkSignDataPayload(json(c.payload)).has_value(), c.passes);
    }
    // Compares the complete record, which shows that schema and cell reach their own fields and
    // that the unused text and bytes stay unset.
    auto cell = SdkPolicy::checkSignDataPayload(json(R"({"type":"cell","schema":"s","cell":"QQ==","network":"-3"})"));
    ASSERT_TRUE(cell);
    EXPECT_EQ(*cell, (SignDataPayload{SignDataPayload::Kind::cell, std::nullopt, std::nullopt, "s", "QQ==", "-3", std::nullopt}));
}

// The two checks differ in the raw form: checkWalletAddress takes it, checkWalletDestination does
// not. Both return the text as it was given.
TEST(WalletChecks, AddressForms) {
    EXPECT_EQ(SdkPolicy::checkWalletDestination(JSONValue::string(shortAddress)), shortAddress);
    EXPECT_FALSE(SdkPolicy::checkWalletDestination(JSONValue::string(rawAddress)));
    EXPECT_EQ(SdkPolicy::checkWalletAddress(JSONValue::string(rawAddress)), rawAddress);
    EXPECT_EQ(SdkPolicy::checkWalletAddress(JSONValue::string(rawMasterAddress)), rawMasterAddress);
    // The right prefix and length, but g is not a hex digit.
    EXPECT_FALSE(SdkPolicy::checkWalletAddress(JSONValue::string("0:" + std::string(64, 'g'))));
    // One character too long for the short form, and without a raw prefix.
    EXPECT_FALSE(SdkPolicy::checkWalletAddress(JSONValue::string(std::string(49, 'A'))));
    // 48 bytes that are not 48 alphabet characters.
    EXPECT_FALSE(SdkPolicy::checkWalletAddress(JSONValue::string(std::string(46, 'A') + "\xC3\xA9")));
    // A value that is not text is refused instead of being converted.
    EXPECT_FALSE(SdkPolicy::checkWalletAddress(JSONValue::number(1)));
}

}  // namespace
}  // namespace bw
