/*
 * Writes the insets as a JSON object and wraps that object in the message for the renderer page.
 */
#include "WidgetSandbox/protocol/WidgetContentSafeArea.h"

#include <cmath>

namespace bw {

JSONObject WidgetContentSafeArea::json() const {
    JSONObject object;
    // Each member passes through this helper because JSON cannot express NaN or infinity; one bad
    // inset leaves the others unchanged.
    auto set = [&](const char* key, double value) {
        object.setValue(JSONValue::number(std::isfinite(value) ? value : 0), key);
    };
    set("top", top);
    set("right", right);
    set("bottom", bottom);
    set("left", left);
    set("cornerLeft", cornerLeft);
    set("cornerRight", cornerRight);
    return object;
}

std::string WidgetContentSafeArea::messageJSON() const {
    JSONObject message;
    message.setValue(JSONValue::string("safeArea"), "type");
    message.setValue(JSONValue::object(json()), "inset");
    return JSONValue::object(std::move(message)).jsonText();
}

}  // namespace bw
