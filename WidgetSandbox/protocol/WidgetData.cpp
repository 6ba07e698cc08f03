/*
 * Writes the attached texts as JSON strings, keeping an empty text distinct from an absent one.
 */
#include "WidgetSandbox/protocol/WidgetData.h"

namespace bw {

JSONObject WidgetData::json() const {
    JSONObject object;
    if (chatData) object.setValue(JSONValue::string(*chatData), "chatData");
    if (publicData) object.setValue(JSONValue::string(*publicData), "publicData");
    return object;
}

}  // namespace bw
