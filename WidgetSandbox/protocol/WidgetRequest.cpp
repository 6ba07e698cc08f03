/*
 * Gives a request's outcome its outward form: an answer becomes an object whose result member is
 * left out when there is none, and a failure is looked up in failureCodes, so a new enumerator
 * needs its own row there.
 */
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
    {WidgetRequestFailure::timeout, "TIMEOUT"},
    {WidgetRequestFailure::rateLimited, "RATE_LIMITED"},
    {WidgetRequestFailure::notAllowed, "NOT_ALLOWED"},
    {WidgetRequestFailure::failed, "FAILED"},
    {WidgetRequestFailure::rejected, "REJECTED"},
    {WidgetRequestFailure::badRequest, "BAD_REQUEST"},
}};
}  // namespace

std::string_view code(WidgetRequestFailure failure) { return rawText(failureCodes, failure); }

}  // namespace bw
