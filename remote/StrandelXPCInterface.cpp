/*
 * Turns feature sets, string maps and lists of doubles into plain text or bytes and back. The
 * decoders do not throw on malformed input by design of their results: features drop empty pieces,
 * strings fall back to an empty map, and doubles give nothing.
 */
#include "remote/StrandelXPCInterface.h"

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "platform/ByteReader.h"

namespace bw::StrandelXPCInterface {

// Names are not escaped, so one that contains a comma comes back as two.
std::string encodeFeatures(const std::set<std::string>& features) {
    std::string text;
    for (auto& name : features) {
        if (!text.empty()) text += ',';
        text += name;
    }
    return text;
}

std::set<std::string> decodeFeatures(std::string_view text) {
    std::set<std::string> features;
    size_t start = 0;
    // With "a,,b" the pieces start at 0, 2 and 3; the one at 2 is empty and dropped, and the last
    // sets `start` to 5, past the size of 4, which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        if (comma > start) features.emplace(text.substr(start, comma - start));
        start = comma + 1;
    }
    return features;
}

std::vector<uint8_t> encodeStrings(const StringMap& map) {
    JSONObject object;
    for (auto& [key, value] : map) object.setValue(JSONValue::string(value), key);
    auto text = JSONValue::object(std::move(object)).jsonText();
    return {text.begin(), text.end()};
}

StringMap decodeStrings(std::span<const uint8_t> blob) {
    auto parsed = JSONValue::parse(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    auto object = parsed ? parsed->asObject() : nullptr;
    if (!object) return {};
    StringMap map;
    for (size_t i = 0; i < object->size(); ++i) {
        auto text = object->values()[i].asString();
        // One member that is not text discards the whole map, so the caller never gets half of it.
        if (!text) return {};
        map[object->keys()[i]] = *text;
    }
    return map;
}

std::vector<uint8_t> encodeDoubles(std::span<const double> values) {
    ByteWriter out;
    out.appendArray(values);
    return std::move(out).take();
}

std::optional<std::vector<double>> decodeDoubles(std::span<const uint8_t> blob, int64_t max) {
    if (blob.size() % 8 != 0) return std::nullopt;
    // The sign is tested before the cast, which would turn a negative max into a huge one. With a
    // max of 64, 512 bytes pass and 520 do not.
    if (max < 0 || blob.size() / 8 > static_cast<uint64_t>(max)) return std::nullopt;
    ByteReader reader(blob);
    return reader.readArray<double>(blob.size() / 8);
}

}  // namespace bw::StrandelXPCInterface
