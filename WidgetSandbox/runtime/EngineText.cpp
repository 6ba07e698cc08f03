#include "WidgetSandbox/runtime/EngineText.h"

#include <charconv>
#include <cmath>

#include "WidgetSandbox/runtime/json/NumberText.h"

namespace bw {

std::string hostArgumentText(double number) {
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
    if (std::round(number) == number && std::fabs(number) < 1e15) {
        // Integer text without the formatting machinery: host calls with a number argument convert on every call.
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(number)).ptr;
        return std::string(buf, end);
    }
    return CanvasWords::numberText(number);
}

}  // namespace bw
