#include "WidgetSandbox/protocol/SdkPolicyValues.h"

#include <cmath>

#include "platform/Text.h"

namespace bw::SdkPolicy {

std::optional<int64_t> integerValue(const JSONValue* value, int64_t min, int64_t max) {
    const double* number = value ? value->asNumber() : nullptr;
    if (!number || !std::isfinite(*number) || *number != std::trunc(*number)) return std::nullopt;
    // Bounds may not be doubles exactly; compare only once the value is safely inside int64.
    if (*number < -9223372036854775808.0 || *number >= 9223372036854775808.0) return std::nullopt;
    const auto integer = static_cast<int64_t>(*number);
    if (integer < min || integer > max) return std::nullopt;
    return integer;
}

std::optional<bool> booleanValue(const JSONValue* value) {
    const bool* boolean = value ? value->asBool() : nullptr;
    if (!boolean) return std::nullopt;
    return *boolean;
}

const std::string* textValue(const JSONValue* value) {
    const std::string* text = value ? value->asString() : nullptr;
    if (!text || !isValidUTF8(*text)) return nullptr;
    return text;
}

size_t utf8Length(std::string_view text) { return text.size(); }

const std::string* textWithUTF16Length(const JSONValue* value, size_t min, size_t max) {
    const std::string* text = value ? value->asString() : nullptr;
    if (!text) return nullptr;
    // UTF-16 never needs more units than UTF-8 has bytes, nor fewer than a third of them.
    if (text->size() > max * 3) return nullptr;
    if (!isValidUTF8(*text)) return nullptr;
    const size_t units = utf16Length(*text);
    return units >= min && units <= max ? text : nullptr;
}

const std::string* textWithUTF8Length(const JSONValue* value, size_t min, size_t max) {
    const std::string* text = value ? value->asString() : nullptr;
    if (!text || text->size() < min || text->size() > max) return nullptr;
    return isValidUTF8(*text) ? text : nullptr;
}

}  // namespace bw::SdkPolicy
