// What a registered host function answers to the script.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace bw {

struct HostReturn {
    struct Undefined {
        bool operator==(const Undefined&) const = default;
    };
    struct Null {
        bool operator==(const Null&) const = default;
    };

    // text: a string (up to its first U+0000); double: a number; bytes: a new ArrayBuffer with a copy.
    std::variant<Undefined, Null, std::string, double, std::vector<uint8_t>> value;

    static HostReturn undefined() { return {}; }
    static HostReturn null() { return {Null{}}; }
    static HostReturn string(std::string text) { return {std::move(text)}; }
    static HostReturn number(double number) { return {number}; }
    static HostReturn arrayBuffer(std::vector<uint8_t> bytes) { return {std::move(bytes)}; }

    bool operator==(const HostReturn&) const = default;
};

}  // namespace bw
