#include "WidgetSandbox/protocol/WidgetRequest.h"

namespace bw {

JSONObject WidgetRequestAnswer::json() const {
    JSONObject object;
    if (result) object.setValue(JSONValue::string(*result), "result");
    return object;
}

std::string_view code(WidgetRequestFailure failure) {
    switch (failure) {
    case WidgetRequestFailure::Timeout: return "TIMEOUT";
    case WidgetRequestFailure::RateLimited: return "RATE_LIMITED";
    case WidgetRequestFailure::NotAllowed: return "NOT_ALLOWED";
    case WidgetRequestFailure::Failed: return "FAILED";
    case WidgetRequestFailure::Rejected: return "REJECTED";
    case WidgetRequestFailure::BadRequest: return "BAD_REQUEST";
    }
    return "NOT_ALLOWED";
}

}  // namespace bw
