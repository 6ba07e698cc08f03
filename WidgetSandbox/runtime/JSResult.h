// The value of an evaluation or a call, converted out of the engine.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace bw {

// A string, a number, or undefined for every other engine value (booleans, null, objects,
// functions, promises, and strings that cannot be converted to UTF-8); an engine asked to describe
// values answers the text of those others instead (`Shown`), for tools that print them.
struct JSResult {
    struct Shown {
        std::string text;
        bool operator==(const Shown&) const = default;
    };
    std::variant<std::monostate, std::string, double, Shown> value;

    static JSResult undefined() { return {}; }
    static JSResult fromString(std::string text) { return {std::move(text)}; }
    static JSResult fromNumber(double number) { return {number}; }
    static JSResult shown(std::string text) { return {Shown{std::move(text)}}; }

    bool isUndefined() const { return value.index() == 0; }
    std::optional<std::string> string() const {
        if (auto* s = std::get_if<std::string>(&value)) return *s;
        return std::nullopt;
    }
    std::optional<double> number() const {
        if (auto* d = std::get_if<double>(&value)) return *d;
        return std::nullopt;
    }
    std::optional<std::string> shownText() const {
        if (auto* s = std::get_if<Shown>(&value)) return s->text;
        return std::nullopt;
    }

    bool operator==(const JSResult&) const = default;
};

}  // namespace bw
