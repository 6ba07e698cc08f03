// The value of an evaluation or a call, converted out of the engine.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace bw {

// A string, a number, or undefined for every other engine value (booleans, null, objects,
// functions, promises, and strings that cannot be converted to UTF-8).
struct JSResult {
    std::variant<std::monostate, std::string, double> value;

    static JSResult undefined() { return {}; }
    static JSResult fromString(std::string text) { return {std::move(text)}; }
    static JSResult fromNumber(double number) { return {number}; }

    bool isUndefined() const { return value.index() == 0; }
    std::optional<std::string> string() const {
        if (auto* s = std::get_if<std::string>(&value)) return *s;
        return std::nullopt;
    }
    std::optional<double> number() const {
        if (auto* d = std::get_if<double>(&value)) return *d;
        return std::nullopt;
    }

    bool operator==(const JSResult&) const = default;
};

}  // namespace bw
