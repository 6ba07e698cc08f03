// Any bytes as an Intl request, and any JSON object as the request of every kind: the service
// answers text, its parts are a JSON array and its resolved options a JSON object.
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "WidgetSandbox/engine/intl/IntlService.h"
#include "fuzz/FuzzTarget.h"

namespace {

void expectKind(const std::string& answer, bw::JSONValue::Kind kind) {
    const auto value = bw::JSONValue::parse(answer);
    if (!value || value->kind() != kind) std::abort();
}

}  // namespace

BW_FUZZ_TARGET(IntlFuzzer) {
    static const bool fixed = [] {
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        return true;
    }();
    (void)fixed;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bw::IntlBridge::intlCall(text);
    auto request = bw::JSONValue::parse(text);
    if (!request || !request->asObject()) return 0;
    static const char* const kinds[] = {"number", "numberParts", "numberOptions", "date", "dateParts", "dateOptions",
                                        "relative", "plural", "list", "compare", "upper", "lower"};
    for (const char* kind : kinds) {
        request->asObject()->setValue(bw::JSONValue::string(kind), "kind");
        const std::string answer = bw::IntlBridge::intlCall(request->jsonText());
        const std::string_view k = kind;
        if (k == "numberParts" || k == "dateParts") expectKind(answer, bw::JSONValue::Kind::array);
        if (k == "numberOptions" || k == "dateOptions") expectKind(answer, bw::JSONValue::Kind::object);
    }
    return 0;
}
