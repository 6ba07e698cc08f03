// The error of every failing engine operation.
#pragma once

#include <cstdint>
#include <string>

namespace bw {

struct QuickJSError {
    enum class Kind : uint8_t {
        exception,     // text: the engine's description of a JavaScript exception
        notAFunction,  // text: the name that was called
        engineFault,   // text: what went wrong outside JavaScript
        outOfMemory,   // text: the engine's error for it; told by the runtime's record, not the text
    };

    Kind kind = Kind::exception;
    std::string text;

    static QuickJSError exception(std::string text) { return {Kind::exception, std::move(text)}; }
    static QuickJSError notAFunction(std::string name) { return {Kind::notAFunction, std::move(name)}; }
    static QuickJSError engineFault(std::string text) { return {Kind::engineFault, std::move(text)}; }
    static QuickJSError outOfMemory(std::string text) { return {Kind::outOfMemory, std::move(text)}; }

    std::string description() const;

    bool operator==(const QuickJSError&) const = default;
};

}  // namespace bw
