// Any bytes: the parser answers a value or nothing, and a value it answers writes back to text
// that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "fuzz/FuzzTarget.h"

BW_FUZZ_TARGET(JSONParserFuzzer) {
    auto value = bw::JSONValue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const std::string text = value->jsonText();
    auto again = bw::JSONValue::parse(text);
    if (!again || again->jsonText() != text) std::abort();
    return 0;
}
