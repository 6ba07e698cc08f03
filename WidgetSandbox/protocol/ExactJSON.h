// Integers written without passing through a double. The JSON model keeps numbers as doubles,
// which hold only 53 bits: a 64-bit id above 2^53 would come out rounded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

// Decimal text of any int64, "-9223372036854775808" included.
std::string integerText(int64_t value);

// The object's compact JSON text with `key` set to the exact integer `value` (a member of the
// object under the same key is left out in its favour). Objects are unordered; the integer member
// comes last.
std::string jsonTextWithInteger(const JSONObject& object, std::string_view key, int64_t value);

}  // namespace bw
