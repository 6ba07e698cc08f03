/*
 * Keeps the members of a JSON object in two parallel lists and writes value trees as compact text.
 * The key and the value at one position form a member, so both lists grow together. Small objects
 * are searched from the front; from 17 members on, a hash map from key to position answers
 * instead. Writing walks the tree recursively into one shared string, and takes each object's
 * members through orderedEntries, which puts the array-index keys first.
 */
#include "WidgetSandbox/runtime/json/JSONValue.h"

#include <algorithm>
#include <cmath>

#include "WidgetSandbox/runtime/json/NumberText.h"

namespace bw {

namespace {
// Also the limit for fromMembers: lists this long must go through setValue, which is what builds
// the index.
constexpr size_t kIndexThreshold = 17;
}

// MARK: - JSONObject

JSONObject::JSONObject(const JSONObject& other)
    : keys_(other.keys_),
      values_(other.values_),
      index_(other.index_ ? std::make_unique<std::unordered_map<std::string, size_t>>(*other.index_) : nullptr) {}

JSONObject& JSONObject::operator=(const JSONObject& other) {
    // The copy is complete before anything here is replaced, so a failed allocation leaves this
    // object unchanged.
    if (this != &other) *this = JSONObject(other);
    return *this;
}

JSONObject::~JSONObject() = default;

// Takes the lists over whole when they are short, of equal length and free of repeats. The search
// for repeats is quadratic but bounded: 16 keys need at most 120 comparisons.
JSONObject JSONObject::fromMembers(std::vector<std::string> keys, std::vector<JSONValue> values) {
    JSONObject object;
    bool unique = keys.size() < kIndexThreshold;
    for (size_t i = 0; unique && i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j)
            if (keys[i] == keys[j]) {
                // The break leaves only the inner loop; the outer one stops on the flag.
                unique = false;
                break;
            }
    if (unique && keys.size() == values.size()) {
        // Nothing to merge and too few members for an index: the lists are the object.
        object.keys_ = std::move(keys);
        object.values_ = std::move(values);
        return object;
    }
    object.keys_.reserve(keys.size());
    object.values_.reserve(values.size());
    // Lists of unequal length are cut to the shorter. A repeated key keeps its first position and
    // takes its last value: a=1, b=2, a=3 becomes a=3, b=2.
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) object.setValue(std::move(values[i]), std::move(keys[i]));
    return object;
}

std::optional<size_t> JSONObject::position(std::string_view key) const {
    if (index_) {
        auto it = index_->find(std::string(key));
        if (it == index_->end()) return std::nullopt;
        return it->second;
    }
    for (size_t p = 0; p < keys_.size(); ++p)
        if (keys_[p] == key) return p;
    return std::nullopt;
}

// The pointer leads into values_. Adding a key can move that storage, so it must not be kept
// across a setValue.
const JSONValue* JSONObject::value(std::string_view key) const {
    auto p = position(key);
    return p ? &values_[*p] : nullptr;
}

JSONValue* JSONObject::value(std::string_view key) {
    auto p = position(key);
    return p ? &values_[*p] : nullptr;
}

void JSONObject::setValue(JSONValue value, std::string key) {
    if (auto p = position(key)) {
        values_[*p] = std::move(value);
        return;
    }
    keys_.push_back(std::move(key));
    values_.push_back(std::move(value));
    // Once the index exists, position asks nothing else, so each append has to reach it. The key
    // is read back from the list because the parameter has been moved from.
    if (index_) {
        index_->emplace(keys_.back(), keys_.size() - 1);
    } else if (keys_.size() == kIndexThreshold) {
        index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
        index_->reserve(keys_.size() * 2);
        for (size_t p = 0; p < keys_.size(); ++p) index_->emplace(keys_[p], p);
    }
}

std::optional<uint32_t> JSONObject::arrayIndex(std::string_view key) {
    if (key.empty() || key.size() > 10) return std::nullopt;
    // Only the canonical spelling is an index: "0" is one, "01" is an ordinary name.
    if (key.size() > 1 && key[0] == '0') return std::nullopt;
    uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // 4294967295 is the greatest array length in JavaScript, so the greatest index is one less.
    // Ten digits cannot overflow the 64-bit sum.
    if (v >= 4294967295ULL) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Index keys come first in numeric order, the others follow as they were inserted. Keys b, 10, a,
// 2 give the positions 3, 1, 0, 2.
std::vector<size_t> JSONObject::keyOrder() const {
    std::vector<std::pair<uint32_t, size_t>> indexKeys;
    std::vector<size_t> order;
    order.reserve(keys_.size());
    for (size_t p = 0; p < keys_.size(); ++p) {
        if (auto i = arrayIndex(keys_[p]))
            indexKeys.emplace_back(*i, p);
        else
            order.push_back(p);
    }
    if (indexKeys.empty()) return order;
    std::sort(indexKeys.begin(), indexKeys.end());
    std::vector<size_t> result;
    result.reserve(keys_.size());
    for (auto& [i, p] : indexKeys) result.push_back(p);
    result.insert(result.end(), order.begin(), order.end());
    return result;
}

// The pointers lead into this object's own lists and hold only while it is neither changed nor
// destroyed.
std::vector<std::pair<const std::string*, const JSONValue*>> JSONObject::orderedEntries() const {
    std::vector<std::pair<const std::string*, const JSONValue*>> entries;
    entries.reserve(keys_.size());
    for (size_t p : keyOrder()) entries.emplace_back(&keys_[p], &values_[p]);
    return entries;
}

bool JSONObject::operator==(const JSONObject& other) const {
    return keys_ == other.keys_ && values_ == other.values_;
}

// MARK: - Writing

void JSONValue::appendEscaped(std::string_view text, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    // Start of the bytes not yet copied. Plain stretches go out in one append when an escape or
    // the end is reached.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and above pass as they are, so UTF-8 text stays readable in the output.
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (b) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
}

void JSONValue::appendQuoted(std::string_view text, std::string& out) {
    out += '"';
    appendEscaped(text, out);
    out += '"';
}

// Nested values append to the same string, and the recursion goes as deep as the value is nested.
void JSONValue::write(std::string& out) const {
    switch (kind()) {
    case Kind::boolean:
        out += *asBool() ? "true" : "false";
        break;
    case Kind::number: {
        const double d = *asNumber();
        if (std::isfinite(d))
            CanvasWords::appendNumberText(d, out);
        else
            out += "null";
        break;
    }
    case Kind::string:
        appendQuoted(*asString(), out);
        break;
    case Kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : *asArray()) {
            if (!first) out += ',';
            first = false;
            element.write(out);
        }
        out += ']';
        break;
    }
    case Kind::object: {
        out += '{';
        bool first = true;
        for (auto [key, value] : asObject()->orderedEntries()) {
            if (!first) out += ',';
            first = false;
            appendQuoted(*key, out);
            out += ':';
            value->write(out);
        }
        out += '}';
        break;
    }
    case Kind::null:
        out += "null";
        break;
    }
}

std::string JSONValue::jsonText() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace bw
