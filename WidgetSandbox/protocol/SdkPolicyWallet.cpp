#include "WidgetSandbox/protocol/SdkPolicyWallet.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "WidgetSandbox/protocol/SdkPolicyValues.h"

namespace bw::SdkPolicy {

namespace {

bool isAddressCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '-' || c == '_';
}

bool isAddressHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isShortAddress(std::string_view text) {
    return text.size() == 48 && std::all_of(text.begin(), text.end(), isAddressCharacter);
}

bool isRawAddress(std::string_view text) {
    std::string_view digits;
    if (text.starts_with("0:"))
        digits = text.substr(2);
    else if (text.starts_with("-1:"))
        digits = text.substr(3);
    else
        return false;
    return digits.size() == 64 && std::all_of(digits.begin(), digits.end(), isAddressHexDigit);
}

// Base64 with at most two "=" of padding at the end.
const std::string* blob(const JSONValue* value, size_t limit) {
    const std::string* text = textWithUTF8Length(value, 1, limit);
    if (!text) return nullptr;
    std::string_view body = *text;
    for (int i = 0; i < 2 && body.ends_with('='); ++i) body.remove_suffix(1);
    if (body.empty() || !std::all_of(body.begin(), body.end(), isAddressCharacter)) return nullptr;
    return text;
}

const std::string* boundedText(const JSONValue* value, size_t limit) {
    const std::string* text = textWithUTF8Length(value, 1, limit);
    if (!text || text->find('\0') != std::string::npos) return nullptr;
    return text;
}

bool isAmount(const std::string& text) {
    if (text.empty() || text.size() > 37) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool keysWithin(const JSONObject& object, std::initializer_list<std::string_view> permitted) {
    for (const auto& key : object.keys())
        if (std::find(permitted.begin(), permitted.end(), key) == permitted.end()) return false;
    return true;
}

// A field left out (absent or null) gives an empty optional; a present field must pass.
struct Field {
    bool ok = true;
    std::optional<std::string> value;
};

template <typename Check>
Field optionalField(const JSONObject& object, std::string_view key, Check check) {
    const JSONValue* value = object.value(key);
    if (isOmitted(value)) return {};
    const std::string* text = check(value);
    if (!text) return {false, std::nullopt};
    return {true, *text};
}

Field network(const JSONObject& object) {
    return optionalField(object, "network", [](const JSONValue* value) -> const std::string* {
        const std::string* text = value->asString();
        if (!text || std::find(walletNetworks.begin(), walletNetworks.end(), *text) == walletNetworks.end())
            return nullptr;
        return text;
    });
}

Field sender(const JSONObject& object) {
    return optionalField(object, "from", [](const JSONValue* value) -> const std::string* {
        const std::string* text = value->asString();
        if (!text || !(isShortAddress(*text) || isRawAddress(*text))) return nullptr;
        return text;
    });
}

std::optional<WalletMessage> checkMessage(const JSONValue& value, size_t& blobBytes) {
    const JSONObject* object = value.asObject();
    if (!object || !keysWithin(*object, {"address", "amount", "payload", "stateInit"})) return std::nullopt;
    const JSONValue* addressValue = object->value("address");
    auto address = addressValue ? checkWalletDestination(*addressValue) : std::nullopt;
    const std::string* amount = textValue(object->value("amount"));
    if (!address || !amount || !isAmount(*amount)) return std::nullopt;
    auto blobField = [&](std::string_view key) {
        return optionalField(*object, key, [](const JSONValue* v) { return blob(v, maxWalletBocLength); });
    };
    Field payload = blobField("payload");
    Field stateInit = blobField("stateInit");
    if (!payload.ok || !stateInit.ok) return std::nullopt;
    if (payload.value) blobBytes += payload.value->size();
    if (stateInit.value) blobBytes += stateInit.value->size();
    return WalletMessage{std::move(*address), *amount, std::move(payload.value), std::move(stateInit.value)};
}

}  // namespace

std::optional<WalletTransaction> checkWalletTransaction(const JSONValue& value) {
    const JSONObject* object = value.asObject();
    if (!object || !keysWithin(*object, {"valid_until", "network", "from", "messages"})) return std::nullopt;

    WalletTransaction transaction;
    if (const JSONValue* validUntil = object->value("valid_until"); !isOmitted(validUntil)) {
        transaction.validUntil = integerValue(validUntil, 1, 4294967295);
        if (!transaction.validUntil) return std::nullopt;
    }
    Field networkField = network(*object);
    Field from = sender(*object);
    if (!networkField.ok || !from.ok) return std::nullopt;
    transaction.network = std::move(networkField.value);
    transaction.from = std::move(from.value);

    const JSONValue* messagesValue = object->value("messages");
    const JSONValue::Array* messages = messagesValue ? messagesValue->asArray() : nullptr;
    if (!messages || messages->empty() || messages->size() > maxWalletMessages) return std::nullopt;
    size_t blobBytes = 0;
    transaction.messages.reserve(messages->size());
    for (const auto& element : *messages) {
        auto message = checkMessage(element, blobBytes);
        if (!message) return std::nullopt;
        transaction.messages.push_back(std::move(*message));
    }
    if (blobBytes > maxWalletBocTotal) return std::nullopt;
    return transaction;
}

std::optional<SignDataPayload> checkSignDataPayload(const JSONValue& value) {
    const JSONObject* object = value.asObject();
    if (!object) return std::nullopt;
    const JSONValue* typeValue = object->value("type");
    const std::string* typeText = typeValue ? typeValue->asString() : nullptr;
    auto kind = typeText ? signDataKindFromRaw(*typeText) : std::nullopt;
    if (!kind) return std::nullopt;

    SignDataPayload payload;
    payload.type = *kind;
    switch (*kind) {
    case SignDataPayload::Kind::text: {
        if (!keysWithin(*object, {"type", "network", "from", "text"})) return std::nullopt;
        const std::string* text = boundedText(object->value("text"), maxSignDataLength);
        if (!text) return std::nullopt;
        payload.text = *text;
        break;
    }
    case SignDataPayload::Kind::binary: {
        if (!keysWithin(*object, {"type", "network", "from", "bytes"})) return std::nullopt;
        const std::string* bytes = blob(object->value("bytes"), maxSignDataLength);
        if (!bytes) return std::nullopt;
        payload.bytes = *bytes;
        break;
    }
    case SignDataPayload::Kind::cell: {
        if (!keysWithin(*object, {"type", "network", "from", "schema", "cell"})) return std::nullopt;
        const std::string* schema = boundedText(object->value("schema"), maxSignDataSchemaBytes);
        const std::string* cell = blob(object->value("cell"), maxSignDataLength);
        if (!schema || !cell) return std::nullopt;
        payload.schema = *schema;
        payload.cell = *cell;
        break;
    }
    }
    Field networkField = network(*object);
    Field from = sender(*object);
    if (!networkField.ok || !from.ok) return std::nullopt;
    payload.network = std::move(networkField.value);
    payload.from = std::move(from.value);
    return payload;
}

std::optional<std::string> checkWalletDestination(const JSONValue& value) {
    const std::string* text = value.asString();
    if (!text || !isShortAddress(*text)) return std::nullopt;
    return *text;
}

std::optional<std::string> checkWalletAddress(const JSONValue& value) {
    const std::string* text = value.asString();
    if (!text || !(isShortAddress(*text) || isRawAddress(*text))) return std::nullopt;
    return *text;
}

}  // namespace bw::SdkPolicy
