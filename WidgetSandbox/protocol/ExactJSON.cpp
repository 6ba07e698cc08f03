/*
 * Builds an object's JSON text around one integer that is formatted straight from its int64_t,
 * while the other members use JSONValue's own writer.
 */
#include "WidgetSandbox/protocol/ExactJSON.h"

#include <charconv>

namespace bw {

std::string integerText(int64_t value) {
    // The longest result has 20 characters, a sign and 19 digits, so the conversion cannot run out
    // of room.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string jsonTextWithInteger(const JSONObject& object, std::string_view key, int64_t value) {
    std::string out = "{";
    for (auto [memberKey, memberValue] : object.orderedEntries()) {
        if (*memberKey == key) continue;
        JSONValue::appendQuoted(*memberKey, out);
        out += ':';
        memberValue->write(out);
        // A trailing comma is right here because the integer member always follows.
        out += ',';
    }
    JSONValue::appendQuoted(key, out);
    out += ':';
    out += integerText(value);
    out += '}';
    return out;
}

}  // namespace bw
