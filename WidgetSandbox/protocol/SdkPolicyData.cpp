/*
 * Checks values from the host against fixed limits and returns owned copies of what passes. The
 * overloads for typed data, viewers and answers turn their argument into JSON and call the JSON
 * overload, so both routes meet the same rules. Widget data, viewers and theme parameters lose
 * only their bad fields, while a bad locale or answer is refused as a whole. Text is never
 * shortened to fit, and only theme colours are changed, to lower case.
 */
#include "WidgetSandbox/protocol/SdkPolicyData.h"

#include <algorithm>

#include "WidgetSandbox/protocol/SdkPolicyValues.h"

namespace bw::SdkPolicy {

namespace {

// Lets callers look up fields without a separate case for non-objects, which behave as if they had
// no fields. The reference may point into `value`, so it must not outlive it.
const JSONObject& objectOrEmpty(const JSONValue& value) {
    static const JSONObject empty;
    const JSONObject* object = value.asObject();
    return object ? *object : empty;
}

const std::string* textWithoutNul(const JSONValue* value, size_t minBytes, size_t maxBytes) {
    const std::string* text = textWithUTF8Length(value, minBytes, maxBytes);
    if (!text || text->find('\0') != std::string::npos) return nullptr;
    return text;
}

// Spelled out as ranges, so the result does not depend on the C locale and bytes above 0x7F simply
// fail.
bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only ASCII passes, so the byte count equals the character count for each accepted name.
bool isUsername(const std::string& text) {
    return text.size() >= 5 && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_'; });
}

}  // namespace

CheckedWidgetData checkWidgetData(const WidgetData& data, bool copy) {
    return checkWidgetData(JSONValue::object(data.json()), copy);
}

CheckedWidgetData checkWidgetData(const JSONValue& data, bool copy) {
    const JSONObject& object = objectOrEmpty(data);
    CheckedWidgetData checked;
    // A field ends in one of three ways: left out without a word, accepted, or named in
    // `rejected`. The order of the calls below sets the order of the names.
    auto field = [&](const char* key, std::optional<std::string>& target) {
        const JSONValue* value = object.value(key);
        if (isOmitted(value)) return;
        // An empty text counts as no data. Without this line it would fail the one-byte minimum
        // and be reported as rejected.
        if (const std::string* text = value->asString(); text && text->empty()) return;
        if (auto accepted = checkWidgetDataValue(*value))
            target = std::move(*accepted);
        else
            checked.rejected.emplace_back(key);
    };
    if (!copy) field("chatData", checked.chatData);
    field("publicData", checked.publicData);
    return checked;
}

std::optional<std::string> checkWidgetDataValue(const JSONValue& value) {
    const std::string* text = textWithoutNul(&value, 1, maxWidgetDataBytes);
    if (!text) return std::nullopt;
    return *text;
}

CheckedViewer checkViewer(const WidgetViewer& viewer) { return checkViewer(JSONValue::object(viewer.json())); }

CheckedViewer checkViewer(const JSONValue& value) {
    const JSONObject& object = objectOrEmpty(value);
    CheckedViewer checked;
    // The id is the one required field. Without a valid one the result has no viewer and an empty
    // `rejected`, so a bad id is not named there.
    auto id = integerValue(object.value("id"), 1, maxViewerId);
    if (!id) return checked;

    WidgetViewer viewer;
    viewer.id = *id;
    auto name = [&](const char* key, std::optional<std::string>& target) {
        const JSONValue* field = object.value(key);
        if (isOmitted(field)) return;
        if (const std::string* text = textWithUTF16Length(field, 1, maxViewerNameLength))
            target = *text;
        else
            checked.rejected.emplace_back(key);
    };
    name("first_name", viewer.firstName);
    name("last_name", viewer.lastName);
    if (const JSONValue* field = object.value("username"); !isOmitted(field)) {
        const std::string* text = field->asString();
        if (text && isUsername(*text))
            viewer.username = *text;
        else
            checked.rejected.emplace_back("username");
    }
    if (const JSONValue* field = object.value("is_premium"); !isOmitted(field)) {
        if (auto premium = booleanValue(field))
            viewer.isPremium = *premium;
        else
            checked.rejected.emplace_back("is_premium");
    }
    // The viewer is set even when optional fields were rejected, so callers must read `rejected`
    // as well to learn what was dropped.
    checked.viewer = std::move(viewer);
    return checked;
}

// Goes through the raw name and back, so a value whose name is not recognised comes out empty.
std::optional<WidgetChatType> checkChatType(WidgetChatType type) { return chatTypeFromRaw(rawValue(type)); }

std::optional<WidgetChatType> checkChatType(std::string_view raw) { return chatTypeFromRaw(raw); }

StringMap checkThemeParams(const JSONValue& params) {
    StringMap accepted;
    const JSONObject* object = params.asObject();
    if (!object) return accepted;
    // Walks the known keys, not the object's own, so unknown keys are ignored. Bad colours are
    // skipped without being reported.
    for (std::string_view key : themeKeys) {
        const JSONValue* value = object->value(key);
        const std::string* text = value ? value->asString() : nullptr;
        // The length test comes first, so index 0 and the range after it exist. "#A1B2C3" passes
        // and is stored as "#a1b2c3", while "#abc" is too short.
        if (!text || text->size() != 7 || (*text)[0] != '#' || !std::all_of(text->begin() + 1, text->end(), isHexDigit))
            continue;
        std::string colour = *text;
        for (auto& c : colour)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
        accepted.emplace(std::string(key), std::move(colour));
    }
    return accepted;
}

std::optional<std::string> checkLocale(const JSONValue& locale) {
    const std::string* text = textWithUTF16Length(&locale, 1, maxLocaleLength);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    // Takes one piece between dashes per round. For "en-US", "en" passes as the first piece with
    // two letters, then "US" under the looser rule that allows one character and digits. "en-"
    // leaves an empty last piece and is refused, as is "e". The tag is returned with its case
    // unchanged.
    for (bool first = true;; first = false) {
        const size_t dash = rest.find('-');
        const std::string_view piece = rest.substr(0, dash);
        const size_t minLength = first ? 2 : 1;
        if (piece.size() < minLength || piece.size() > 8) return std::nullopt;
        for (char c : piece)
            if (!(isASCIILetter(c) || (!first && isASCIIDigit(c)))) return std::nullopt;
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    return *text;
}

std::optional<CheckedAnswer> checkRequestAnswer(const WidgetRequestAnswer& answer) {
    return checkRequestAnswer(JSONValue::object(answer.json()));
}

std::optional<CheckedAnswer> checkRequestAnswer(const JSONValue& answer) {
    const JSONValue* result = objectOrEmpty(answer).value("result");
    // An answer that is not an object has no "result" either, so it also gives a CheckedAnswer
    // without one.
    if (isOmitted(result)) return CheckedAnswer{};
    // The minimum is 0, so an empty text is a real result, distinct from a missing one.
    const std::string* text = textWithoutNul(result, 0, maxRequestResultBytes);
    if (!text) return std::nullopt;
    return CheckedAnswer{*text};
}

}  // namespace bw::SdkPolicy
