// Enumerations whose cases have raw texts: one table of (case, text) pairs serves both directions.
// Every such enumeration offers `rawValue(x)` and `<name>FromRaw(text)`, both read from its table.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace bw {

template <typename E, size_t N>
using RawTable = std::array<std::pair<E, std::string_view>, N>;

template <typename E, size_t N>
constexpr std::string_view rawText(const RawTable<E, N>& table, E value) {
    for (const auto& [v, text] : table)
        if (v == value) return text;
    return {};
}

// Exact, case-sensitive match; nothing for any other text.
template <typename E, size_t N>
constexpr std::optional<E> fromRawText(const RawTable<E, N>& table, std::string_view raw) {
    for (const auto& [v, text] : table)
        if (text == raw) return v;
    return std::nullopt;
}

}  // namespace bw
