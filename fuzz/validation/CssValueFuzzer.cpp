// The native CSS value check: whatever it accepts is made of its own small token grammar.
#include <string>
#include <string_view>

#include "WidgetSandbox/validation/StyleWords.h"
#include "fuzz/FuzzTarget.h"
#include "fuzz/validation/FuzzOracle.h"

BW_FUZZ_TARGET(CssValueFuzzer) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    std::string out;
    if (!bw::StyleWords::checkValue(value, out)) return 0;
    // Spaces may be added between tokens, never more than one per token.
    bw::fuzz::require(!out.empty() && out.size() <= 2 * size);
    for (char c : out) {
        auto u = static_cast<unsigned char>(c);
        bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' ||
                       u == '#' || u == '(' || u == ')' || u == ',' || u == '/' || u == '.' || u == '-' || u == '_' ||
                       u == '%';
        bw::fuzz::require(allowed);
    }
    bw::fuzz::require(out.find("url(") == std::string::npos && out.find("var(") == std::string::npos);
    return 0;
}
