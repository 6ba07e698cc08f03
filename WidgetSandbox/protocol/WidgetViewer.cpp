/*
 * Writes a viewer as a JSON object or as text. Both forms share membersBesideId and differ in the
 * id: json turns it into a double, jsonText hands the integer over separately, so 9007199254740993
 * does not become 9007199254740992.
 */
#include "WidgetSandbox/protocol/WidgetViewer.h"

#include "WidgetSandbox/protocol/ExactJSON.h"

namespace bw {

namespace {

// Leaves out id so that each caller can add it in its own way.
JSONObject membersBesideId(const WidgetViewer& viewer) {
    JSONObject object;
    if (viewer.firstName) object.setValue(JSONValue::string(*viewer.firstName), "first_name");
    if (viewer.lastName) object.setValue(JSONValue::string(*viewer.lastName), "last_name");
    if (viewer.username) object.setValue(JSONValue::string(*viewer.username), "username");
    if (viewer.isPremium) object.setValue(JSONValue::boolean(true), "is_premium");
    return object;
}

}  // namespace

JSONObject WidgetViewer::json() const {
    JSONObject object;
    object.setValue(JSONValue::number(static_cast<double>(id)), "id");
    const JSONObject others = membersBesideId(*this);
    for (auto [key, value] : others.orderedEntries()) object.setValue(*value, *key);
    return object;
}

std::string WidgetViewer::jsonText() const {
    return jsonTextWithInteger(membersBesideId(*this), "id", id);
}

}  // namespace bw
