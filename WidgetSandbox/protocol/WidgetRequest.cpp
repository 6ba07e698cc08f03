#include "WidgetSandbox/protocol/WidgetRequest.h"

#include "platform/RawTable.h"

namespace bw {

JSONObject WidgetRequestAnswer::json() const {
    JSONObject object;
    if (result) object.setValue(JSONValue::string(*result), "result");
    return object;
}

namespace {
constexpr RawTable<WidgetRequestFailure, 6> failureCodes{{
    {WidgetRequestFailure::Timeout, "TIMEOUT"},
    {WidgetRequestFailure::RateLimited, "RATE_LIMITED"},
    {WidgetRequestFailure::NotAllowed, "NOT_ALLOWED"},
    {WidgetRequestFailure::Failed, "FAILED"},
    {WidgetRequestFailure::Rejected, "REJECTED"},
    {WidgetRequestFailure::BadRequest, "BAD_REQUEST"},
}};
}  // namespace

std::string_view code(WidgetRequestFailure failure) { return rawText(failureCodes, failure); }

}  // namespace bw
