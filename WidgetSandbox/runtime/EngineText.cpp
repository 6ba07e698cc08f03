#include "WidgetSandbox/runtime/EngineText.h"

#include <cmath>
#include <cstdio>

#include "WidgetSandbox/runtime/json/NumberText.h"

namespace bw {

std::string hostArgumentText(double number) {
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
    if (std::round(number) == number && std::fabs(number) < 1e15) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(number));
        return buf;
    }
    return CanvasWords::numberText(number);
}

}  // namespace bw
