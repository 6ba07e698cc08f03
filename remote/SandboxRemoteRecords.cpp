/*
 * Turns the records that cross to and from a remote engine into bytes and back: JSON text for most
 * of them, a plain row of doubles for the statistics. Encoders build one JSON value and write it
 * out; decoders parse the bytes and pick fields with the small readers at the top. A decoder gives
 * nothing when the outer shape or a required field is wrong, while an optional field that does not
 * fit falls back to a default. Reading a configuration does not bound its limits; `clampedLimits`
 * is a separate step. Wallet calls are read through the bridge's own checks instead of field by
 * field.
 */
#include <algorithm>
#include <cmath>
#include <string_view>

#include "WidgetSandbox/protocol/OpText.h"
#include "WidgetSandbox/protocol/SdkPolicyBridge.h"
#include "WidgetSandbox/protocol/SdkPolicyGates.h"
#include "WidgetSandbox/protocol/WidgetChatType.h"
#include "remote/SandboxRemoteCoding.h"

namespace bw::SandboxRemoteCoding {

namespace {

std::optional<JSONValue> parse(ByteView blob) {
    // The view covers the blob's bytes in place, with an explicit size, so no terminating zero is
    // needed.
    return JSONValue::parse(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes written(const JSONValue& value) { return bytesOf(value.jsonText()); }

// A number, or a Boolean read as 1 or 0 (the peer's JSON reader makes no difference between them).
std::optional<double> numberOf(const JSONValue* value) {
    // A missing field and a field of another type both give nothing, so callers cannot tell them
    // apart.
    if (!value) return std::nullopt;
    if (auto number = value->asNumber()) return *number;
    if (auto flag = value->asBool()) return *flag ? 1.0 : 0.0;
    return std::nullopt;
}

// Gives a pointer, not a copy; callers copy the text while the parsed value is still alive.
const std::string* textOf(const JSONValue* value) { return value ? value->asString() : nullptr; }

// Booleans only: a number where a flag is asked for keeps the default.
bool flagOf(const JSONValue* value, bool fallback) {
    auto flag = value ? value->asBool() : nullptr;
    return flag ? *flag : fallback;
}

// An object whose every value is text.
std::optional<StringMap> textMap(const JSONValue* value) {
    auto object = value ? value->asObject() : nullptr;
    if (!object) return std::nullopt;
    StringMap map;
    for (size_t i = 0; i < object->size(); ++i) {
        auto text = object->values()[i].asString();
        // One value that is not text rejects the whole map: {"a":"x","b":1} gives nothing, not a
        // map holding only "a".
        if (!text) return std::nullopt;
        // Keys and values are parallel lists joined by index. If a key came twice, the later text
        // would replace the earlier.
        map[object->keys()[i]] = *text;
    }
    return map;
}

JSONValue textMapValue(const StringMap& map) {
    JSONObject object;
    for (auto& [key, text] : map) object.setValue(JSONValue::string(text), key);
    return JSONValue::object(std::move(object));
}

// JSON has no infinities or NaN; such a value is written as 0.
JSONValue finite(double value) { return JSONValue::number(std::isfinite(value) ? value : 0); }

// The five flags are written whatever their value. Chat type and viewer are left out when unset,
// and `contextFrom` reads their absence back as unset.
JSONValue contextValue(const WidgetContext& context) {
    JSONObject object;
    object.setValue(JSONValue::boolean(context.isCopy), "isCopy");
    object.setValue(JSONValue::boolean(context.canQuery), "canQuery");
    object.setValue(JSONValue::boolean(context.backgroundQuery), "backgroundQuery");
    object.setValue(JSONValue::boolean(context.preview), "preview");
    object.setValue(JSONValue::boolean(context.wallet), "wallet");
    if (context.chatType) object.setValue(JSONValue::string(std::string(rawValue(*context.chatType))), "chatType");
    if (context.viewer) object.setValue(JSONValue::object(context.viewer->json()), "viewer");
    return JSONValue::object(std::move(object));
}

std::optional<WidgetViewer> viewerFrom(const JSONValue* value) {
    auto object = value ? value->asObject() : nullptr;
    if (!object) return std::nullopt;
    auto id = numberOf(object->value("id"));
    // The id is the one required field; without a number there, the viewer as a whole is dropped.
    if (!id) return std::nullopt;
    WidgetViewer viewer;
    // The id arrives as a double, which holds whole numbers exactly up to 2^53.
    viewer.id = OpText::truncatedInt64(*id);
    if (auto text = textOf(object->value("first_name"))) viewer.firstName = *text;
    if (auto text = textOf(object->value("last_name"))) viewer.lastName = *text;
    if (auto text = textOf(object->value("username"))) viewer.username = *text;
    viewer.isPremium = flagOf(object->value("is_premium"), false);
    return viewer;
}

WidgetContext contextFrom(const JSONValue* value) {
    WidgetContext context;
    auto object = value ? value->asObject() : nullptr;
    // A missing context is not an error: the caller gets the default one, so an otherwise good
    // configuration still decodes.
    if (!object) return context;
    context.isCopy = flagOf(object->value("isCopy"), false);
    context.canQuery = flagOf(object->value("canQuery"), false);
    context.backgroundQuery = flagOf(object->value("backgroundQuery"), false);
    context.preview = flagOf(object->value("preview"), false);
    context.wallet = flagOf(object->value("wallet"), false);
    if (auto text = textOf(object->value("chatType"))) context.chatType = chatTypeFromRaw(*text);
    context.viewer = viewerFrom(object->value("viewer"));
    return context;
}

// Cannot fail: a field that is missing or not text leaves the default in place.
WidgetData dataFrom(const JSONObject& object) {
    WidgetData data;
    if (auto text = textOf(object.value("chatData"))) data.chatData = *text;
    if (auto text = textOf(object.value("publicData"))) data.publicData = *text;
    return data;
}

WidgetRequestFailure failureFromCode(std::string_view code) {
    // An unknown code is read as `notAllowed`. `busy` and `invalidAnswer` also end there, so those
    // two do not survive a round trip under their own names.
    switch (SdkPolicy::requestErrorFromRaw(code).value_or(SdkPolicy::RequestError::notAllowed)) {
    case SdkPolicy::RequestError::timeout: return WidgetRequestFailure::timeout;
    case SdkPolicy::RequestError::rateLimited: return WidgetRequestFailure::rateLimited;
    case SdkPolicy::RequestError::failed: return WidgetRequestFailure::failed;
    case SdkPolicy::RequestError::rejected: return WidgetRequestFailure::rejected;
    case SdkPolicy::RequestError::badRequest: return WidgetRequestFailure::badRequest;
    case SdkPolicy::RequestError::notAllowed:
    case SdkPolicy::RequestError::busy:
    case SdkPolicy::RequestError::invalidAnswer: return WidgetRequestFailure::notAllowed;
    }
    // Reached only by a value outside the listed errors. With no default case, a compiler can warn
    // when a new error is added but not mapped.
    return WidgetRequestFailure::notAllowed;
}

double safeStat(double value) {
    // NaN, both infinities and negatives become 0; infinity is not cut to the maximum. Only finite
    // values go on to the cap below.
    if (!std::isfinite(value) || value <= 0) return 0;
    return std::min(value, maxStatValue);
}

double clampedMs(double value, double fallback, double low, double high) {
    // NaN has to be caught first: its comparisons are all false, so `std::clamp` would hand it
    // back. Infinities need no such case, as they land on a bound. `low` must not exceed `high`.
    if (std::isnan(value)) return fallback;
    return std::clamp(value, low, high);
}

}  // namespace

WidgetContentSafeArea safeAreaFromObject(const JSONObject& object) {
    auto inset = [&](std::string_view key) { return numberOf(object.value(key)).value_or(0); };
    // Filled by position, so this order has to match the member order of the struct. An inset that
    // is missing or not a number is 0.
    return {inset("top"), inset("right"), inset("bottom"), inset("left"), inset("cornerLeft"), inset("cornerRight")};
}

// The key names are the contract with `decodeConfig`; a key renamed on one side only is silently
// read there as missing.
Bytes encode(const SandboxConfig& config) {
    JSONObject object;
    object.setValue(JSONValue::number(static_cast<double>(config.memoryLimitBytes)), "memoryLimitBytes");
    object.setValue(finite(config.cpuLimitMs), "cpuLimitMs");
    object.setValue(finite(config.cpuQuotaMs), "cpuQuotaMs");
    object.setValue(finite(config.cpuQuotaWindowMs), "cpuQuotaWindowMs");
    // An infinite delay is written as 0, which `clampedLimits` leaves at 0, its value for never.
    object.setValue(finite(config.cpuKillAfterMs), "cpuKillAfterMs");
    object.setValue(finite(config.mainThreadQuotaMs), "mainThreadQuotaMs");
    object.setValue(JSONValue::number(static_cast<double>(config.maxTimers)), "maxTimers");
    object.setValue(JSONValue::boolean(config.visible), "visible");
    object.setValue(finite(config.innerWidth), "innerWidth");
    object.setValue(finite(config.innerHeight), "innerHeight");
    object.setValue(finite(config.devicePixelRatio), "devicePixelRatio");
    object.setValue(JSONValue::string(config.theme), "theme");
    JSONValue::Array features;
    for (auto& name : config.features) features.push_back(JSONValue::string(name));  // a set: ascending
    object.setValue(JSONValue::array(std::move(features)), "features");
    object.setValue(JSONValue::string(std::string(rawValue(config.policy))), "policy");
    object.setValue(textMapValue(config.themeParams), "themeParams");
    object.setValue(JSONValue::string(config.locale), "locale");
    object.setValue(JSONValue::object(config.contentSafeArea.json()), "contentSafeArea");
    JSONObject storage;
    storage.setValue(textMapValue(config.storage.local), "local");
    storage.setValue(textMapValue(config.storage.session), "session");
    object.setValue(JSONValue::object(std::move(storage)), "storage");
    object.setValue(JSONValue::object(config.data.json()), "data");
    object.setValue(contextValue(config.context), "context");
    return written(JSONValue::object(std::move(object)));
}

std::optional<SandboxConfig> decodeConfig(ByteView blob) {
    auto parsed = parse(blob);
    auto object = parsed ? parsed->asObject() : nullptr;
    if (!object) return std::nullopt;
    auto width = numberOf(object->value("innerWidth"));
    auto height = numberOf(object->value("innerHeight"));
    auto ratio = numberOf(object->value("devicePixelRatio"));
    auto theme = textOf(object->value("theme"));
    // Only size, pixel ratio and theme are required, since the constructor below needs them.
    // Everything after this point is optional.
    if (!width || !height || !ratio || !theme) return std::nullopt;

    SandboxConfig config(*width, *height, *ratio, *theme);
    // Each limit is assigned only when a number was sent, so the constructor's default stays for
    // the rest.
    if (auto n = numberOf(object->value("memoryLimitBytes"))) config.memoryLimitBytes = OpText::truncatedInt64(*n);
    if (auto n = numberOf(object->value("cpuLimitMs"))) config.cpuLimitMs = *n;
    if (auto n = numberOf(object->value("cpuQuotaMs"))) config.cpuQuotaMs = *n;
    if (auto n = numberOf(object->value("cpuQuotaWindowMs"))) config.cpuQuotaWindowMs = *n;
    if (auto n = numberOf(object->value("cpuKillAfterMs"))) config.cpuKillAfterMs = *n;
    if (auto n = numberOf(object->value("mainThreadQuotaMs"))) config.mainThreadQuotaMs = *n;
    if (auto n = numberOf(object->value("maxTimers"))) config.maxTimers = OpText::truncatedInt64(*n);
    // Missing means visible, unlike the context flags, which default to false.
    config.visible = flagOf(object->value("visible"), true);
    if (auto list = object->value("features") ? object->value("features")->asArray() : nullptr) {
        std::set<std::string> features;
        // The list is taken whole or not at all: ["a",3] keeps the default set, while [] replaces
        // it with an empty one. Duplicates merge in the set.
        bool allText = true;
        for (auto& item : *list) {
            auto text = item.asString();
            if (!text) {
                allText = false;
                break;
            }
            features.insert(*text);
        }
        if (allText) config.features = std::move(features);
    }
    auto policy = textOf(object->value("policy"));
    // Only the exact text "compat" loosens the policy; a missing, misspelt or non-text value gives
    // strict.
    config.policy = policy && *policy == "compat" ? SandboxPolicy::compat : SandboxPolicy::strict;
    // One bad entry empties all theme parameters instead of failing the configuration.
    config.themeParams = textMap(object->value("themeParams")).value_or(StringMap{});
    if (auto locale = textOf(object->value("locale"))) config.locale = *locale;
    if (auto area = object->value("contentSafeArea"); area && area->asObject())
        config.contentSafeArea = safeAreaFromObject(*area->asObject());
    // The two areas are read independently, so a malformed "local" becomes empty without losing
    // "session".
    if (auto storage = object->value("storage"); storage && storage->asObject()) {
        config.storage.local = textMap(storage->asObject()->value("local")).value_or(StringMap{});
        config.storage.session = textMap(storage->asObject()->value("session")).value_or(StringMap{});
    }
    if (auto data = object->value("data"); data && data->asObject()) config.data = dataFrom(*data->asObject());
    config.context = contextFrom(object->value("context"));
    return config;
}

SandboxConfig clampedLimits(SandboxConfig config) {
    // Consulted only for limits that are NaN; the size and theme given here play no part.
    const SandboxConfig defaults(0, 0, 0, "");
    // From 1 MiB to 1 GiB; zero and negative values are raised to the lower bound.
    config.memoryLimitBytes = std::clamp<int64_t>(config.memoryLimitBytes, 1'048'576, 1'073'741'824);
    // The window must be bounded first, because it is the upper bound of both quotas below. A
    // window of 5 becomes 10, and a quota of 50 is then cut to 10. The minimum of 10 also keeps
    // that upper bound above the quotas' lower bound of 1.
    config.cpuQuotaWindowMs = clampedMs(config.cpuQuotaWindowMs, defaults.cpuQuotaWindowMs, 10, 60'000);
    config.cpuLimitMs = clampedMs(config.cpuLimitMs, defaults.cpuLimitMs, 1, 60'000);
    config.cpuQuotaMs = clampedMs(config.cpuQuotaMs, defaults.cpuQuotaMs, 1, config.cpuQuotaWindowMs);
    config.mainThreadQuotaMs = clampedMs(config.mainThreadQuotaMs, defaults.mainThreadQuotaMs, 1, config.cpuQuotaWindowMs);
    // 0 or less means never; an infinite delay is the same.
    config.cpuKillAfterMs = clampedMs(config.cpuKillAfterMs, 0, 0, 3'600'000);
    // Zero is a valid result, and negative counts end there too.
    config.maxTimers = std::clamp<int64_t>(config.maxTimers, 0, 10'000);
    return config;
}

Bytes encode(const WidgetContentSafeArea& area) { return written(JSONValue::object(area.json())); }

// Fails only when the blob is not a JSON object; {} is valid and gives six zero insets.
std::optional<WidgetContentSafeArea> decodeSafeArea(ByteView blob) {
    auto parsed = parse(blob);
    if (!parsed || !parsed->asObject()) return std::nullopt;
    return safeAreaFromObject(*parsed->asObject());
}

Bytes encode(const WidgetData& data) { return written(JSONValue::object(data.json())); }

std::optional<WidgetData> decodeData(ByteView blob) {
    auto parsed = parse(blob);
    // An empty object passes and gives default data; only a blob that is not an object is refused.
    if (!parsed || !parsed->asObject()) return std::nullopt;
    return dataFrom(*parsed->asObject());
}

// Writes exactly one of three keys, and that key alone tells `decodeOutcome` which kind of outcome
// it has.
Bytes encode(const SandboxRemoteOutcome& outcome) {
    JSONObject object;
    if (auto answer = std::get_if<SandboxRemoteOutcome::Answer>(&outcome.value)) {
        // An answer without text is written as an explicit null, because leaving the key out would
        // make the record undecodable.
        object.setValue(answer->text ? JSONValue::string(*answer->text) : JSONValue::null(), "answer");
    } else if (auto failure = std::get_if<WidgetRequestFailure>(&outcome.value)) {
        object.setValue(JSONValue::string(std::string(code(*failure))), "failure");
    } else {
        object.setValue(JSONValue::boolean(true), "unsupported");
    }
    return written(JSONValue::object(std::move(object)));
}

std::optional<SandboxRemoteOutcome> decodeOutcome(ByteView blob) {
    auto parsed = parse(blob);
    auto object = parsed ? parsed->asObject() : nullptr;
    if (!object) return std::nullopt;
    // Tested first and by presence alone, so this key wins over the others whatever its value.
    if (object->value("unsupported")) return SandboxRemoteOutcome::unsupported();
    if (auto failure = textOf(object->value("failure"))) return SandboxRemoteOutcome::failure(failureFromCode(*failure));
    if (auto answer = object->value("answer")) {
        // Null, or anything else that is not text, is still an answer, just one without text.
        auto text = answer->asString();
        return SandboxRemoteOutcome::answer(text ? std::optional<std::string>(*text) : std::nullopt);
    }
    return std::nullopt;
}

// The result has the shape [1,"method",{...},"data"]. It is put together as text so that a
// transaction's own JSON can go in as it stands.
Bytes encode(const WalletCall& call) {
    // The argument list of a widget's "wallet" bridge call; the real id travels beside it.
    std::string text = "[1,";
    JSONValue::appendQuoted(call.method(), text);
    text += ',';
    if (auto send = std::get_if<WalletCall::SendTransaction>(&call.value)) {
        text += send->transaction.jsonText();
    } else {
        // Whatever is not a transaction must be `SignData`; for another alternative `std::get`
        // would throw.
        JSONValue::object(std::get<WalletCall::SignData>(call.value).payload.json()).write(text);
    }
    text += ',';
    JSONValue::appendQuoted(call.data(), text);
    text += ']';
    return bytesOf(text);
}

// Read as the argument list of a widget's "wallet" bridge call, with the same checks.
std::optional<WalletCall> decodeWallet(ByteView blob) {
    // Checked before parsing, so an oversized blob costs no parse. A blob of exactly the maximum
    // size is accepted.
    if (blob.size() > maxWalletBytes) return std::nullopt;
    auto parsed = parse(blob);
    if (!parsed) return std::nullopt;
    // The blob holds only the arguments, so the call name is supplied here. An action of another
    // kind is refused below.
    auto action = SdkPolicy::checkBridgeCall(JSONValue::string("wallet"), *parsed);
    auto wallet = action ? std::get_if<SdkPolicy::Action::Wallet>(&action->value) : nullptr;
    if (!wallet) return std::nullopt;
    return wallet->call;
}

// The position of each number is its only label. `decodeStats` reads by the same indexes and
// expects exactly ten, so the two have to change together.
std::vector<double> encode(const SandboxStats& stats) {
    auto d = [](int64_t value) { return static_cast<double>(value); };
    return {stats.jsMs,         d(stats.tasks),          d(stats.memoryBytes),     d(stats.ops),
            d(stats.queries),   stats.queryMs,           d(stats.queryCacheHits),  d(stats.missedMutations),
            d(stats.throttledTasks), stats.cpuWindowMs};
}

std::optional<SandboxStats> decodeStats(std::span<const double> values) {
    // A shorter or longer row is refused whole, since its positions could not be relied on.
    if (values.size() != 10) return std::nullopt;
    auto at = [&](size_t i) { return safeStat(values[i]); };
    // The bounding in `at` must come before the cast, as converting NaN or an out-of-range double
    // to an integer is undefined. Fractions are cut: 2.9 becomes 2.
    auto whole = [&](size_t i) { return static_cast<int64_t>(at(i)); };  // within 0 ... 1e15
    SandboxStats stats;
    stats.jsMs = at(0);
    stats.tasks = whole(1);
    stats.memoryBytes = whole(2);
    stats.ops = whole(3);
    stats.queries = whole(4);
    stats.queryMs = at(5);
    stats.queryCacheHits = whole(6);
    stats.missedMutations = whole(7);
    stats.throttledTasks = whole(8);
    stats.cpuWindowMs = at(9);
    return stats;
}

}  // namespace bw::SandboxRemoteCoding
