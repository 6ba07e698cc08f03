// The system's own ordered JSON model: a strict parser and a compact writer whose text equals
// JavaScript's JSON.stringify of the same data. No platform serialiser is used on these paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace bw {

class JSONValue;

// Members in insertion order; written in JavaScript property order (array-index keys first).
class JSONObject {
public:
    JSONObject() = default;
    JSONObject(const JSONObject& other);
    JSONObject& operator=(const JSONObject& other);
    JSONObject(JSONObject&&) noexcept = default;
    JSONObject& operator=(JSONObject&&) noexcept = default;
    ~JSONObject();

    const std::vector<std::string>& keys() const { return keys_; }
    const std::vector<JSONValue>& values() const { return values_; }
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    // True once the 17th key has been added; lookups then use the map.
    bool hasIndex() const { return index_ != nullptr; }

    // The member's value, or null when the key is absent.
    const JSONValue* value(std::string_view key) const;
    JSONValue* value(std::string_view key);
    // An existing key keeps its position and gets the new value; a new key is appended.
    void setValue(JSONValue value, std::string key);
    // The object that setting these members one by one, in order, would make.
    static JSONObject fromMembers(std::vector<std::string> keys, std::vector<JSONValue> values);

    // The key read as a JavaScript array index (0 ... 4294967294), or none.
    static std::optional<uint32_t> arrayIndex(std::string_view key);
    // Positions into keys(), in JavaScript property order.
    std::vector<size_t> keyOrder() const;
    std::vector<std::pair<const std::string*, const JSONValue*>> orderedEntries() const;

    // Member by member, in insertion order.
    bool operator==(const JSONObject& other) const;

private:
    std::optional<size_t> position(std::string_view key) const;

    std::vector<std::string> keys_;
    std::vector<JSONValue> values_;
    // Held by pointer so that objects, and every value that may be one, stay small.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index_;
};

class JSONValue {
public:
    enum class Kind { boolean, number, string, array, object, null };
    using Array = std::vector<JSONValue>;

    JSONValue() : storage_(std::in_place_index<5>) {}  // null
    static JSONValue null() { return JSONValue(); }
    static JSONValue boolean(bool b) { return JSONValue(std::in_place_index<0>, b); }
    static JSONValue number(double d) { return JSONValue(std::in_place_index<1>, d); }
    static JSONValue string(std::string s) { return JSONValue(std::in_place_index<2>, std::move(s)); }
    static JSONValue array(Array a = {}) { return JSONValue(std::in_place_index<3>, std::move(a)); }
    static JSONValue object(JSONObject o = {}) { return JSONValue(std::in_place_index<4>, std::move(o)); }

    // Out of line, with equality: the variant's copies, moves and comparison are then compiled
    // once, not in each of the hundred-odd files that hold JSON values.
    JSONValue(const JSONValue& other);
    JSONValue(JSONValue&& other) noexcept;
    JSONValue& operator=(const JSONValue& other);
    JSONValue& operator=(JSONValue&& other) noexcept;
    ~JSONValue();

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // Each gives the payload when the value is of that kind, else null.
    const bool* asBool() const { return std::get_if<0>(&storage_); }
    const double* asNumber() const { return std::get_if<1>(&storage_); }
    const std::string* asString() const { return std::get_if<2>(&storage_); }
    const Array* asArray() const { return std::get_if<3>(&storage_); }
    Array* asArray() { return std::get_if<3>(&storage_); }
    const JSONObject* asObject() const { return std::get_if<4>(&storage_); }
    JSONObject* asObject() { return std::get_if<4>(&storage_); }

    // Strict JSON; empty on any error (no position, no message).
    static std::optional<JSONValue> parse(std::string_view text);

    // Appends the compact JSON text; non-finite numbers are written as null.
    void write(std::string& out) const;
    std::string jsonText() const;

    // The escaped body of a string, without quotes.
    static void appendEscaped(std::string_view text, std::string& out);
    static void appendQuoted(std::string_view text, std::string& out);

    // Same kind and equal payload; numbers compare as doubles.
    bool operator==(const JSONValue& other) const;

    // Nesting deeper than this many arrays or objects fails the parse.
    static constexpr int maxDepth = 511;

private:
    using Storage = std::variant<bool, double, std::string, Array, JSONObject, std::monostate>;
    template <size_t index, class Payload>
    JSONValue(std::in_place_index_t<index> kind, Payload&& payload) : storage_(kind, std::forward<Payload>(payload)) {}
    Storage storage_;
};

}  // namespace bw
