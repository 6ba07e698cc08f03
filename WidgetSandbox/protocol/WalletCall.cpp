/*
 * Writes wallet transactions and sign-data payloads as JSON, and maps call and payload kinds to
 * their texts. An optional member that is absent loses its key instead of being written as null.
 * Both forms of a transaction start from one shared builder and differ only in how they add the
 * expiry, which the object holds as a double and the text as an integer.
 */
#include "WidgetSandbox/protocol/WalletCall.h"

#include "WidgetSandbox/protocol/ExactJSON.h"
#include "platform/RawTable.h"

namespace bw {

namespace {

void setTextIfAny(JSONObject& object, const char* key, const std::optional<std::string>& value) {
    if (value) object.setValue(JSONValue::string(*value), key);
}

// Leaves the expiry out so that json() and jsonText() can each add it in their own number form.
JSONObject transactionBesideValidUntil(const WalletTransaction& transaction) {
    JSONValue::Array messages;
    messages.reserve(transaction.messages.size());
    for (const auto& message : transaction.messages) {
        JSONObject object;
        object.setValue(JSONValue::string(message.address), "address");
        object.setValue(JSONValue::string(message.amount), "amount");
        setTextIfAny(object, "payload", message.payload);
        setTextIfAny(object, "stateInit", message.stateInit);
        messages.push_back(JSONValue::object(std::move(object)));
    }
    JSONObject object;
    object.setValue(JSONValue::array(std::move(messages)), "messages");
    setTextIfAny(object, "network", transaction.network);
    setTextIfAny(object, "from", transaction.from);
    return object;
}

}  // namespace

JSONObject WalletTransaction::json() const {
    JSONObject object = transactionBesideValidUntil(*this);
    // A double cannot hold each integer above 2^53: 9007199254740993 would become
    // 9007199254740992.
    if (validUntil) object.setValue(JSONValue::number(static_cast<double>(*validUntil)), "valid_until");
    return object;
}

std::string WalletTransaction::jsonText() const {
    JSONObject object = transactionBesideValidUntil(*this);
    // The int64 is handed over as it is, without passing through a double.
    if (validUntil) return jsonTextWithInteger(object, "valid_until", *validUntil);
    return JSONValue::object(std::move(object)).jsonText();
}

JSONObject SignDataPayload::json() const {
    JSONObject object;
    object.setValue(JSONValue::string(std::string(rawValue(type))), "type");
    setTextIfAny(object, "text", text);
    setTextIfAny(object, "bytes", bytes);
    setTextIfAny(object, "schema", schema);
    setTextIfAny(object, "cell", cell);
    setTextIfAny(object, "network", network);
    setTextIfAny(object, "from", from);
    return object;
}

namespace {
// Serves both directions, so a text that is written can be read back. A new kind needs a row here
// and a larger count.
constexpr RawTable<SignDataPayload::Kind, 3> signDataKinds{{
    {SignDataPayload::Kind::text, "text"},
    {SignDataPayload::Kind::binary, "binary"},
    {SignDataPayload::Kind::cell, "cell"},
}};
}  // namespace

std::string_view rawValue(SignDataPayload::Kind kind) { return rawText(signDataKinds, kind); }
std::optional<SignDataPayload::Kind> signDataKindFromRaw(std::string_view raw) { return fromRawText(signDataKinds, raw); }

std::string_view WalletCall::method() const {
    // Whatever is not a transaction counts as sign data, so a third alternative in the variant
    // would need a branch here and in data().
    return std::holds_alternative<SendTransaction>(value) ? "sendTransaction" : "signData";
}

// The reference points into this call and must not outlive it or a new assignment to value.
const std::string& WalletCall::data() const {
    if (auto* send = std::get_if<SendTransaction>(&value)) return send->data;
    return std::get<SignData>(value).data;
}

}  // namespace bw
