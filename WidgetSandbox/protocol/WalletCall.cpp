#include "WidgetSandbox/protocol/WalletCall.h"

#include "WidgetSandbox/protocol/ExactJSON.h"
#include "platform/RawTable.h"

namespace bw {

namespace {

void setText(JSONObject& object, const char* key, const std::optional<std::string>& value) {
    if (value) object.setValue(JSONValue::string(*value), key);
}

JSONObject transactionBesideValidUntil(const WalletTransaction& transaction) {
    JSONValue::Array messages;
    messages.reserve(transaction.messages.size());
    for (const auto& message : transaction.messages) {
        JSONObject object;
        object.setValue(JSONValue::string(message.address), "address");
        object.setValue(JSONValue::string(message.amount), "amount");
        setText(object, "payload", message.payload);
        setText(object, "stateInit", message.stateInit);
        messages.push_back(JSONValue::object(std::move(object)));
    }
    JSONObject object;
    object.setValue(JSONValue::array(std::move(messages)), "messages");
    setText(object, "network", transaction.network);
    setText(object, "from", transaction.from);
    return object;
}

}  // namespace

JSONObject WalletTransaction::json() const {
    JSONObject object = transactionBesideValidUntil(*this);
    if (validUntil) object.setValue(JSONValue::number(static_cast<double>(*validUntil)), "valid_until");
    return object;
}

std::string WalletTransaction::jsonText() const {
    JSONObject object = transactionBesideValidUntil(*this);
    if (validUntil) return jsonTextWithInteger(object, "valid_until", *validUntil);
    return JSONValue::object(std::move(object)).jsonText();
}

JSONObject SignDataPayload::json() const {
    JSONObject object;
    object.setValue(JSONValue::string(std::string(rawValue(type))), "type");
    setText(object, "text", text);
    setText(object, "bytes", bytes);
    setText(object, "schema", schema);
    setText(object, "cell", cell);
    setText(object, "network", network);
    setText(object, "from", from);
    return object;
}

namespace {
constexpr RawTable<SignDataPayload::Kind, 3> signDataKinds{{
    {SignDataPayload::Kind::text, "text"},
    {SignDataPayload::Kind::binary, "binary"},
    {SignDataPayload::Kind::cell, "cell"},
}};
}  // namespace

std::string_view rawValue(SignDataPayload::Kind kind) { return rawText(signDataKinds, kind); }
std::optional<SignDataPayload::Kind> signDataKindFromRaw(std::string_view raw) { return fromRawText(signDataKinds, raw); }

std::string_view WalletCall::method() const {
    return std::holds_alternative<SendTransaction>(value) ? "sendTransaction" : "signData";
}

const std::string& WalletCall::data() const {
    if (auto* send = std::get_if<SendTransaction>(&value)) return send->data;
    return std::get<SignData>(value).data;
}

}  // namespace bw
