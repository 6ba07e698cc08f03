/*
 * Tests the JSON forms in which configs, safe areas, widget data, request outcomes and wallet
 * calls travel, and the plain number list used for statistics. Round trips show what must survive,
 * and handwritten JSON shows how a peer's odd input is read. A config needs its required members,
 * while a bad optional one falls back alone. Decoding a config doesn't limit its numbers;
 * clampedLimits is a separate step for that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "remote/SandboxRemoteCoding.h"
#include "tests/remote/RemoteCodingSupport.h"

namespace bw {
namespace {

using test::blob;
namespace Coding = SandboxRemoteCoding;

// Left without its closing brace, so that configWith can append members to it. Those must begin
// with a comma.
const std::string minimalConfig = R"({"innerWidth":320,"innerHeight":200,"devicePixelRatio":3,"theme":"dark")";

std::optional<SandboxConfig> configWith(const std::string& members) {
    return Coding::decodeConfig(blob(minimalConfig + members + "}"));
}

TEST(RemoteRecordCoding, MinimalConfigTakesEveryDefault) {
    auto config = configWith("");
    ASSERT_TRUE(config);
    // The constructor sets the four required members, so equality means that all others have the
    // same defaults in the decoder as in the type.
    EXPECT_EQ(*config, SandboxConfig(320, 200, 3, "dark"));
    EXPECT_EQ(config->memoryLimitBytes, 8'388'608);
    EXPECT_EQ(config->maxTimers, 64);
    EXPECT_EQ(config->locale, "en-US");
    EXPECT_EQ(config->policy, SandboxPolicy::strict);
}

// A required member of the wrong type refuses the config just as a missing one does: the width
// "320" is not read as a number.
TEST(RemoteRecordCoding, ConfigWithoutARequiredMemberIsNothing) {
    const std::string cases[] = {
        R"({"innerWidth":320,"innerHeight":200,"devicePixelRatio":3})",
        R"({"innerWidth":"320","innerHeight":200,"devicePixelRatio":3,"theme":"dark"})",
        R"({"innerWidth":320,"innerHeight":200,"theme":"dark"})",
        R"({"innerWidth":320,"innerHeight":200,"devicePixelRatio":3,"theme":1})",
        R"([320,200,3,"dark"])",
        "",
        "{\"innerWidth\":320,",
    };
    for (auto& json : cases) EXPECT_FALSE(Coding::decodeConfig(blob(json))) << json;
}

TEST(RemoteRecordCoding, EachMemberFallsBackOnItsOwn) {
    struct Case {
        std::string members;
        std::function<bool(const SandboxConfig&)> holds;
    };
    // 1e300 doesn't fit into 64 bits, and converting it directly would be undefined in C++, so the
    // decoder has to stop at the ends of the range.
    const int64_t int64Max = std::numeric_limits<int64_t>::max();
    const int64_t int64Min = std::numeric_limits<int64_t>::min();
    // Lists and maps of strings are taken whole or not at all: one number among the features
    // empties the set. Storage areas are judged one by one, so a bad session leaves local intact.
    // A number may be given as true, which reads as 1, but 0 is not taken as a boolean and visible
    // keeps its default. Fractions are dropped, 3.9 giving 3. A viewer without an id is left out
    // entirely, while an unknown chat type costs only that member.
    const Case cases[] = {
        {R"(,"policy":"Compat")", [](auto& c) { return c.policy == SandboxPolicy::strict; }},
        {R"(,"policy":7)", [](auto& c) { return c.policy == SandboxPolicy::strict; }},
        {R"(,"policy":"compat")", [](auto& c) { return c.policy == SandboxPolicy::compat; }},
        {R"(,"features":["binaryOps",1])", [](auto& c) { return c.features.empty(); }},
        {R"(,"features":["b","a","b"])", [](auto& c) { return c.features == std::set<std::string>{"a", "b"}; }},
        {R"(,"themeParams":{"a":"x","b":2})", [](auto& c) { return c.themeParams.empty(); }},
        {R"(,"storage":{"local":{"k":"v"},"session":[1]})",
         [](auto& c) { return c.storage.local == StringMap{{"k", "v"}} && c.storage.session.empty(); }},
        {R"(,"storage":"x")", [](auto& c) { return c.storage == WidgetStorage{}; }},
        {R"(,"memoryLimitBytes":1e300)", [=](auto& c) { return c.memoryLimitBytes == int64Max; }},
        {R"(,"memoryLimitBytes":-1e300)", [=](auto& c) { return c.memoryLimitBytes == int64Min; }},
        {R"(,"maxTimers":3.9)", [](auto& c) { return c.maxTimers == 3; }},
        {R"(,"maxTimers":"9")", [](auto& c) { return c.maxTimers == 64; }},
        {R"(,"cpuLimitMs":true)", [](auto& c) { return c.cpuLimitMs == 1; }},
        {R"(,"visible":false)", [](auto& c) { return !c.visible; }},
        {R"(,"visible":0)", [](auto& c) { return c.visible; }},
        {R"(,"locale":5)", [](auto& c) { return c.locale == "en-US"; }},
        {R"(,"contentSafeArea":{"top":4,"left":"9"})",
         [](auto& c) { return c.contentSafeArea == WidgetContentSafeArea{4, 0, 0, 0, 0, 0}; }},
        {R"(,"data":{"chatData":"c","publicData":3})",
         [](auto& c) { return c.data.chatData == "c" && !c.data.publicData; }},
        {R"(,"context":{"viewer":{"first_name":"A","username":"u"}})", [](auto& c) { return !c.context.viewer; }},
        {R"(,"context":{"viewer":{"id":1e19}})", [=](auto& c) { return c.context.viewer->id == int64Max; }},
        {R"(,"context":{"chatType":"secret","canQuery":true})",
         [](auto& c) { return !c.context.chatType && c.context.canQuery; }},
        {R"(,"context":{"chatType":"private","wallet":1})",
         [](auto& c) { return c.context.chatType == WidgetChatType::privateChat && !c.context.wallet; }},
        {R"(,"context":[])", [](auto& c) { return c.context == WidgetContext{}; }},
        {R"(,"unknown":{"deep":[1,2]})", [](auto& c) { return c == SandboxConfig(320, 200, 3, "dark"); }},
    };
    for (auto& c : cases) {
        auto config = configWith(c.members);
        // Whatever is wrong with an optional member, the config itself must still decode.
        ASSERT_TRUE(config) << c.members;
        EXPECT_TRUE(c.holds(*config)) << c.members;
    }
}

// The memory, timers, visibility, policy and locale differ from the defaults, so a member lost on
// the way would show in the comparison. The quotes and the emoji test the escaping. Preview is
// left unset and gets its own round trip below.
SandboxConfig fullConfig() {
    SandboxConfig config(390.5, 844, 3, "dark");
    config.memoryLimitBytes = 16 * 1024 * 1024;
    config.cpuLimitMs = 750.25;
    config.cpuQuotaMs = 200;
    config.cpuQuotaWindowMs = 2000;
    config.cpuKillAfterMs = 4000;
    config.mainThreadQuotaMs = 50;
    config.maxTimers = 12;
    config.visible = false;
    config.features = {"morphUpdates", "binaryOps", "canvasWords"};
    config.policy = SandboxPolicy::compat;
    config.themeParams = {{"accent", "#0af"}, {"bg", "\"quoted\""}};
    config.locale = "de-DE";
    config.contentSafeArea = {1, 2, 3, 4, 5, 6};
    config.storage.local = {{"k", "v"}};
    config.storage.session = {{"s", "\xF0\x9F\x98\x80"}};
    config.data = {"chat", std::nullopt};
    config.context.isCopy = true;
    config.context.canQuery = true;
    config.context.backgroundQuery = true;
    config.context.wallet = true;
    config.context.chatType = WidgetChatType::supergroup;
    config.context.viewer = WidgetViewer{42, "Ada", std::nullopt, "ada", true};
    return config;
}

TEST(RemoteRecordCoding, RecordsComeBackUnchanged) {
    auto config = fullConfig();
    EXPECT_EQ(Coding::decodeConfig(Coding::encode(config)), config);
    auto preview = SandboxConfig(1, 1, 1, "");
    preview.context.preview = true;
    EXPECT_EQ(Coding::decodeConfig(Coding::encode(preview)), preview);

    WidgetContentSafeArea area{1.5, -2, 0, 1e9, 7, 8};
    EXPECT_EQ(Coding::decodeSafeArea(Coding::encode(area)), area);
    // Absent and empty text are different values, and both have to survive.
    for (WidgetData data : {WidgetData{}, WidgetData{"c", "p"}, WidgetData{std::nullopt, ""}})
        EXPECT_EQ(Coding::decodeData(Coding::encode(data)), data);
}

// JSON has no form for NaN or infinity. Writing 0 keeps the text valid, and the config still
// decodes although its width is a required member.
TEST(RemoteRecordCoding, NonFiniteValuesAreWrittenAsZero) {
    const double nan = std::nan("");
    WidgetContentSafeArea area{nan, std::numeric_limits<double>::infinity(), 1, 2, 3, 4};
    EXPECT_EQ(Coding::decodeSafeArea(Coding::encode(area)), (WidgetContentSafeArea{0, 0, 1, 2, 3, 4}));
    SandboxConfig config(nan, 100, 2, "light");
    config.cpuLimitMs = -std::numeric_limits<double>::infinity();
    auto back = Coding::decodeConfig(Coding::encode(config));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->innerWidth, 0);
    // The limit comes back as 0 and not as the default of the type, since the member was written
    // and is a valid number.
    EXPECT_EQ(back->cpuLimitMs, 0);
}

TEST(RemoteRecordCoding, SafeAreaAndDataNeedAnObject) {
    for (auto json : {"[]", "3", "", "{"}) {
        EXPECT_FALSE(Coding::decodeSafeArea(blob(json))) << json;
        EXPECT_FALSE(Coding::decodeData(blob(json))) << json;
    }
    // As in a config, true counts as 1, while the string "1" is not a number and leaves 0.
    EXPECT_EQ(Coding::decodeSafeArea(blob(R"({"top":true,"cornerRight":"1"})")), (WidgetContentSafeArea{1, 0, 0, 0, 0, 0}));
    // A null reads as absent, not as empty text.
    EXPECT_EQ(Coding::decodeData(blob(R"({"chatData":null,"publicData":"p"})")), (WidgetData{std::nullopt, "p"}));
}

// A peer's config decides how much this process lets a widget use, so each limit is pulled into a
// range before it takes effect. The untouched config must come out unchanged, or ordinary widgets
// would be altered.
TEST(RemoteRecordCoding, LimitsFromThePeerAreHeldToSaneRanges) {
    struct Case {
        std::string name;
        std::function<void(SandboxConfig&)> set;
        std::function<bool(const SandboxConfig&)> holds;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Memory ends up between 1 MiB (1 << 20) and 1 GiB (1 << 30), and timers between 0 and 10,000.
    // A CPU limit of 0, meant as "off", becomes 1, so a limit can't be switched off. Infinity goes
    // to the upper end, but NaN has no nearest end and gets a fixed value: 500 for the CPU limit,
    // 0 for the kill delay. A quota of 5000 comes down to 1000.
    const Case cases[] = {
        {"defaults kept", [](auto&) {}, [](auto& c) { return c == SandboxConfig(1, 1, 1, "t"); }},
        {"negative memory", [](auto& c) { c.memoryLimitBytes = -1; }, [](auto& c) { return c.memoryLimitBytes == 1 << 20; }},
        {"absurd memory", [](auto& c) { c.memoryLimitBytes = int64_t{1} << 50; },
         [](auto& c) { return c.memoryLimitBytes == int64_t{1} << 30; }},
        {"CPU limit off", [](auto& c) { c.cpuLimitMs = 0; }, [](auto& c) { return c.cpuLimitMs == 1; }},
        {"CPU limit NaN", [=](auto& c) { c.cpuLimitMs = nan; }, [](auto& c) { return c.cpuLimitMs == 500; }},
        {"CPU limit infinite", [=](auto& c) { c.cpuLimitMs = inf; }, [](auto& c) { return c.cpuLimitMs == 60'000; }},
        {"quota above window", [](auto& c) { c.cpuQuotaMs = 5000; }, [](auto& c) { return c.cpuQuotaMs == 1000; }},
        {"negative quota", [](auto& c) { c.mainThreadQuotaMs = -5; }, [](auto& c) { return c.mainThreadQuotaMs == 1; }},
        {"kill delay NaN", [=](auto& c) { c.cpuKillAfterMs = nan; }, [](auto& c) { return c.cpuKillAfterMs == 0; }},
        {"kill delay negative", [](auto& c) { c.cpuKillAfterMs = -4; }, [](auto& c) { return c.cpuKillAfterMs == 0; }},
        {"negative timers", [](auto& c) { c.maxTimers = -3; }, [](auto& c) { return c.maxTimers == 0; }},
        {"absurd timers", [](auto& c) { c.maxTimers = int64_t{1} << 40; }, [](auto& c) { return c.maxTimers == 10'000; }},
    };
    for (auto& c : cases) {
        // A new config for each row, so that one row's setting doesn't carry over to the next.
        SandboxConfig config(1, 1, 1, "t");
        c.set(config);
        EXPECT_TRUE(c.holds(Coding::clampedLimits(config))) << c.name;
    }
}

TEST(RemoteRecordCoding, OutcomeReadsByItsFirstMatchingMember) {
    using O = SandboxRemoteOutcome;
    struct Case {
        std::string json;
        std::optional<O> outcome;
    };
    // Members are tried in the order unsupported, failure, answer. The first counts by its
    // presence, even with the value false. A failure that isn't a string is passed over, so the
    // answer beside it is used. A string that names no accepted failure, "timeout" in lower case
    // included, reads as notAllowed, so that an unknown refusal stays a refusal.
    const Case cases[] = {
        {R"({"unsupported":false})", O::unsupported()},
        {R"({"failure":"TIMEOUT","answer":"x"})", O::failure(WidgetRequestFailure::timeout)},
        {R"({"failure":3,"answer":"x"})", O::answer("x")},
        {R"({"failure":"BUSY"})", O::failure(WidgetRequestFailure::notAllowed)},
        {R"({"failure":"INVALID_ANSWER"})", O::failure(WidgetRequestFailure::notAllowed)},
        {R"({"failure":"timeout"})", O::failure(WidgetRequestFailure::notAllowed)},
        {R"({"failure":"BAD_REQUEST"})", O::failure(WidgetRequestFailure::badRequest)},
        {R"({"answer":null})", O::answer(std::nullopt)},
        {R"({"answer":5})", O::answer(std::nullopt)},
        {R"({"answer":""})", O::answer("")},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(Coding::decodeOutcome(blob(c.json)), c.outcome) << c.json;
}

TEST(RemoteRecordCoding, OutcomesRoundTripAndAbsentDiffersFromEmpty) {
    using O = SandboxRemoteOutcome;
    EXPECT_EQ(O::answer(std::nullopt), O::answer(std::nullopt));
    // No answer and an empty answer mean different things to the widget, so the type has to tell
    // them apart before the coding can.
    EXPECT_NE(O::answer(std::nullopt), O::answer(""));
    EXPECT_NE(O::failure(WidgetRequestFailure::failed), O::failure(WidgetRequestFailure::rejected));
    // The absent answer is written as null and not left out; an object without any of the members
    // decodes to nothing.
    EXPECT_EQ(test::text(Coding::encode(O::answer(std::nullopt))), R"({"answer":null})");
    const O outcomes[] = {O::answer(std::nullopt), O::answer(""), O::answer("ok \"1\""), O::unsupported(),
                          O::failure(WidgetRequestFailure::timeout), O::failure(WidgetRequestFailure::rateLimited),
                          O::failure(WidgetRequestFailure::notAllowed), O::failure(WidgetRequestFailure::failed),
                          O::failure(WidgetRequestFailure::rejected), O::failure(WidgetRequestFailure::badRequest)};
    for (auto& outcome : outcomes) EXPECT_EQ(Coding::decodeOutcome(Coding::encode(outcome)), outcome);
}

// A wallet call is a JSON array of a leading 1, the method name, the payload and the data string.
// Both kinds of call must come back equal.
TEST(RemoteRecordCoding, WalletCallsTravelAsTheirBridgeArguments) {
    const std::string address(48, 'A');
    WalletCall send{WalletCall::SendTransaction{{1'700'000'000, std::nullopt, std::nullopt, {{address, "5", std::nullopt, std::nullopt}}}, "d"}};
    SignDataPayload payload;
    payload.text = "sign me";
    WalletCall sign{WalletCall::SignData{payload, "data"}};
    EXPECT_EQ(Coding::decodeWallet(Coding::encode(send)), send);
    EXPECT_EQ(Coding::decodeWallet(Coding::encode(sign)), sign);

    auto encoded = test::text(Coding::encode(sign));
    // Refused are an empty text, an empty array, a call without its data, a leading 0, an unknown
    // method, and a valid call padded with spaces to one byte over the limit.
    const std::string refused[] = {
        "",
        "[]",
        R"([1,"signData",{"type":"text","text":"t"}])",
        R"([0,"signData",{"type":"text","text":"t"},"d"])",
        R"([1,"transfer",{"type":"text","text":"t"},"d"])",
        encoded + std::string(Coding::maxWalletBytes + 1 - encoded.size(), ' '),
    };
    for (auto& json : refused) EXPECT_FALSE(Coding::decodeWallet(blob(json))) << json.substr(0, 60);
    // White space up to the size limit is still read.
    EXPECT_EQ(Coding::decodeWallet(blob(encoded + std::string(Coding::maxWalletBytes - encoded.size(), ' '))), sign);
}

TEST(RemoteRecordCoding, StatisticsAreMadeSafe) {
    // The values are read by position. NaN, infinity and negative numbers become 0, counts lose
    // their fraction (3.9 gives 3), and the memory figure of 1e20 is held to 1e15. Infinity does
    // not go to the upper bound as a large finite number does.
    std::vector<double> values{std::nan(""), 3.9, 1e20, -2, 7, -0.5, std::numeric_limits<double>::infinity(), 0, 4.2, 12.5};
    auto stats = Coding::decodeStats(values);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->jsMs, 0);
    EXPECT_EQ(stats->tasks, 3);
    EXPECT_EQ(stats->memoryBytes, 1'000'000'000'000'000);
    EXPECT_EQ(stats->ops, 0);
    EXPECT_EQ(stats->queries, 7);
    EXPECT_EQ(stats->queryMs, 0);
    EXPECT_EQ(stats->queryCacheHits, 0);
    EXPECT_EQ(stats->throttledTasks, 4);
    EXPECT_EQ(stats->cpuWindowMs, 12.5);
    // The list must have exactly ten values; with nine or eleven the positions could not be relied
    // on.
    EXPECT_FALSE(Coding::decodeStats(std::vector<double>(9, 1)));
    EXPECT_FALSE(Coding::decodeStats(std::vector<double>(11, 1)));

    SandboxStats sent{12.5, 3, 1 << 20, 40, 2, 1.25, 1, 0, 5, 33.5, 99};
    auto back = Coding::decodeStats(Coding::encode(sent));
    // The struct has eleven fields for the ten values that travel, so this one comes back as 0 and
    // is cleared here before comparing.
    sent.validatorMs = 0;  // not sent
    EXPECT_EQ(back, sent);
}

}  // namespace
}  // namespace bw
