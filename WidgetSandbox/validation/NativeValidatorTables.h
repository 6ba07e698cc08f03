// Every vocabulary and limit the native validator enforces, as the validator script hands them
// over once in JSON, and the small readers the op handlers pull ids, names and lengths with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "WidgetSandbox/protocol/CanvasResize.h"

namespace bw {

using TextSet = std::set<std::string, std::less<>>;
using TextMap = std::map<std::string, std::string, std::less<>>;

struct NativeValidatorProperty {
    std::string type;               // "boolean", "number" or "string"
    std::optional<TextSet> tags;    // none: any element
    bool operator==(const NativeValidatorProperty&) const = default;
};

struct NativeValidatorTables {
    TextSet html;
    TextMap svg;  // lower-case name -> name written into the document
    TextSet dropped;
    TextSet attributes;
    TextSet svgAttributes;
    TextMap replace;
    TextSet securityDropped;
    TextSet silent;
    TextSet url;
    TextSet css;
    TextSet animationValues;
    TextSet animationTags;
    TextSet fragmentTags;
    TextMap svgCase;
    std::map<std::string, NativeValidatorProperty, std::less<>> props;
    std::map<std::string, int64_t, std::less<>> methods;
    TextSet mime;
    std::string placeholder;
    int64_t maxNodes = 0;
    int64_t maxText = 0;
    int64_t maxAttr = 0;
    int64_t maxOps = 0;
    int64_t maxCanvasCommands = 0;
    int64_t limbo = 0;
    int64_t complexTextBudget = 0;
    int64_t textBudget = 0;
    int64_t maxDocumentNodes = 0;
    int64_t maxNestingDepth = 0;
    int64_t maxCssRules = 0;
    int64_t maxKeyframes = 0;
    int64_t maxLiveAnims = 1024;
    int64_t maxCanvasPixels = 0;
    bool stop = false;
    TextSet textAttributes{"alt", "label", "placeholder", "title", "value"};
    std::vector<std::string> textAttributePrefixes{"data-", "aria-"};

    // None when the text breaks any rule; there are no partial tables. A number that does not fit
    // a signed 64-bit integer also makes the tables unreadable.
    static std::optional<NativeValidatorTables> parse(std::string_view json);

    bool operator==(const NativeValidatorTables&) const = default;
};

// The recommended tables, the same JSON text the validator script answers its tables with.
std::string_view recommendedValidatorTablesJSON();
const NativeValidatorTables& recommendedValidatorTables();

namespace ValidatorReaders {

std::optional<std::vector<std::string>> readStringList(const JSONObject& object, std::string_view key);
std::optional<TextMap> readStringPairs(const JSONObject& object, std::string_view key);

// A node id: a finite, integral JSON number in 2 ... 2147483647.
std::optional<int64_t> nodeID(const JSONValue* field);
// A JSON string of at most `max` UTF-16 units.
const std::string* boundedString(const JSONValue* field, int64_t max);
// The UTF-16 length when it exceeds `max`.
std::optional<int64_t> overLength(std::string_view text, int64_t max);
// `lowerName` is ASCII lower case; only A-Z of the text are folded.
bool equalsIgnoringASCIICase(std::string_view text, std::string_view lowerName);
// Callers have already required ASCII, so ASCII folding is the whole lower-case mapping.
std::string lowercasedName(std::string_view name);
// ["r", w, h, ...] commands of 3 to 16 elements with w and h finite in 0 ... 16384.
std::vector<CanvasResize> canvasResizes(const JSONValue::Array& commands);

}  // namespace ValidatorReaders

}  // namespace bw
