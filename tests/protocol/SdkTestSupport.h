// Helpers for the value-type and SDK check tests: JSON from text, and comparison of JSON values
// with objects taken as unordered (the system's hand-built objects promise no member order).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::testing {

inline JSONValue json(std::string_view text) {
    auto value = JSONValue::parse(text);
    EXPECT_TRUE(value.has_value()) << "test JSON does not parse: " << text;
    return value ? std::move(*value) : JSONValue();
}

inline bool sameJSON(const JSONValue& a, const JSONValue& b) {
    if (a.kind() != b.kind()) return false;
    if (const JSONValue::Array* left = a.asArray()) {
        const JSONValue::Array& right = *b.asArray();
        if (left->size() != right.size()) return false;
        for (size_t i = 0; i < left->size(); ++i)
            if (!sameJSON((*left)[i], right[i])) return false;
        return true;
    }
    if (const JSONObject* left = a.asObject()) {
        const JSONObject& right = *b.asObject();
        if (left->size() != right.size()) return false;
        for (size_t i = 0; i < left->size(); ++i) {
            const JSONValue* other = right.value(left->keys()[i]);
            if (!other || !sameJSON(left->values()[i], *other)) return false;
        }
        return true;
    }
    return a == b;
}

// Compares a written text or a built object with the expected JSON text, as parsed values.
inline ::testing::AssertionResult matchesJSON(const std::string& written, std::string_view expected) {
    auto actual = JSONValue::parse(written);
    if (!actual) return ::testing::AssertionFailure() << "not JSON: " << written;
    if (!sameJSON(*actual, json(expected))) return ::testing::AssertionFailure() << written << " is not " << expected;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult matchesJSON(const JSONObject& object, std::string_view expected) {
    return matchesJSON(JSONValue::object(object).jsonText(), expected);
}

}  // namespace bw::testing
