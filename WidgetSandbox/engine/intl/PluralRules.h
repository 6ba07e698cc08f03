// Plural categories for the Intl service, from CLDR's cardinal and ordinal rules of the
// languages covered; languages not listed take a fixed default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

// CLDR's plural operands n, i, v, f and t.
struct PluralOperands {
    double n = 0;
    int64_t i = 0;
    int64_t v = 0;
    int64_t f = 0;
    int64_t t = 0;
    bool operator==(const PluralOperands&) const = default;
};

// "zero", "one", "two", "few", "many" or "other"; never fails. Options read: "type",
// "minimumFractionDigits", "maximumFractionDigits".
std::string pluralCategory(std::string_view localeIdentifier, const JSONObject& options, double number);
// The rule language of a locale identifier (en_US, pt-PT, zh-Hans_CN), lower case.
std::string reducePluralLocale(std::string_view localeIdentifier);
PluralOperands pluralOperands(const JSONObject& options, double number);
std::string cardinalPluralRule(std::string_view language, const PluralOperands& operands);
std::string ordinalPluralRule(std::string_view language, double n, int64_t i, int64_t t);

}  // namespace bw
