// How every SDK check reads a value as the JSON reader produces it. Booleans and numbers are never
// taken for each other; lengths are counted in the unit each limit names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::SdkPolicy {

// Absent (nullptr) or null: an optional field left out.
inline bool isOmitted(const JSONValue* value) { return !value || value->isNull(); }

// Integer rule: a finite number without a fractional part, min <= value <= max. 1.0 passes as 1.
std::optional<int64_t> integerValue(const JSONValue* value, int64_t min, int64_t max);
// Boolean rule: a boolean, never a number.
std::optional<bool> booleanValue(const JSONValue* value);
// A text, or null for anything else. Text that is not well-formed UTF-8 (a lone surrogate written
// as bytes, a cut sequence) is not a text: no check passes it on.
const std::string* textValue(const JSONValue* value);

size_t utf8Length(std::string_view text);

// A text of well-formed UTF-8 whose UTF-16 length lies in min...max.
const std::string* textWithUTF16Length(const JSONValue* value, size_t min, size_t max);
// A text of well-formed UTF-8 whose UTF-8 length lies in min...max.
const std::string* textWithUTF8Length(const JSONValue* value, size_t min, size_t max);

}  // namespace bw::SdkPolicy
