/*
 * Turns the validator script's JSON into one table value and provides readers that pull typed
 * values out of JSON. Parsing first reads the required members and gives up if one is absent or
 * mis-shaped, then moves them into the result and adds the optional ones, whose absence leaves a
 * default or a copy of a related set. The readers keep no state between calls; those that read a
 * JSON member or field answer none or null for unusable input, which leaves the consequence to the
 * caller.
 */
#include "WidgetSandbox/validation/NativeValidatorTables.h"

#include <cmath>

#include "platform/Text.h"

namespace bw {

namespace {

// Truncation toward zero; none outside the signed 64-bit range.
std::optional<int64_t> tableInteger(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    double t = std::trunc(x);
    // The lower bound is itself a valid int64_t, while the upper one is one past the largest,
    // hence >=. Casting a double outside this range would be undefined behaviour. Inside it, 3.9
    // gives 3 and -3.9 gives -3.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

std::optional<TextSet> readSet(const JSONObject& object, std::string_view key) {
    auto list = ValidatorReaders::readStringList(object, key);
    if (!list) return std::nullopt;
    return TextSet(list->begin(), list->end());
}

// Absent or mis-shaped: the default; a number that is no 64-bit integer: unreadable tables.
bool readOptionalInteger(const JSONObject& object, std::string_view key, int64_t& into) {
    const JSONValue* v = object.value(key);
    if (!v || !v->asNumber()) return true;
    auto n = tableInteger(*v->asNumber());
    if (!n) return false;
    into = *n;
    return true;
}

}  // namespace

std::optional<NativeValidatorTables> NativeValidatorTables::parse(std::string_view json) {
    auto root = JSONValue::parse(json);
    if (!root || !root->asObject()) return std::nullopt;
    const JSONObject& o = *root->asObject();

    NativeValidatorTables t;
    auto html = readSet(o, "html");
    auto svg = ValidatorReaders::readStringPairs(o, "svg");
    auto dropped = readSet(o, "dropped");
    auto attrs = readSet(o, "attrs");
    auto silent = readSet(o, "silent");
    auto url = readSet(o, "url");
    auto css = readSet(o, "css");
    auto anim = readSet(o, "anim");
    auto animTags = readSet(o, "animTags");
    auto fragTags = readSet(o, "fragTags");
    auto svgCase = ValidatorReaders::readStringPairs(o, "svgCase");
    auto mime = readSet(o, "mime");
    const JSONValue* placeholder = o.value("placeholder");
    const JSONValue* props = o.value("props");
    const JSONValue* methods = o.value("methods");
    const JSONValue* limits = o.value("limits");
    // This check has to come before the dereferences below. An empty list passes, because only
    // absence or a wrong shape counts as failure.
    if (!html || !svg || !dropped || !attrs || !silent || !url || !css || !anim || !animTags || !fragTags ||
        !svgCase || !mime || !placeholder || !placeholder->asString() || !props || !props->asArray() || !methods ||
        !methods->asArray() || !limits || !limits->asArray() || limits->asArray()->size() != 6)
        return std::nullopt;

    t.html = std::move(*html);
    t.dropped = std::move(*dropped);
    t.attributes = std::move(*attrs);
    auto svgAttrs = readSet(o, "svgAttrs");
    // The fallback copies t.attributes, so it must come after the move into that field; `attrs`
    // itself has been moved from by now.
    t.svgAttributes = svgAttrs ? std::move(*svgAttrs) : t.attributes;
    // A mis-shaped "replace" is treated like an absent one and leaves the map empty, unlike the
    // required members above.
    if (auto replace = ValidatorReaders::readStringPairs(o, "replace")) t.replace = std::move(*replace);
    auto securityDropped = readSet(o, "securityDropped");
    // Falls back to the full dropped set, which likewise has to be filled first.
    t.securityDropped = securityDropped ? std::move(*securityDropped) : t.dropped;
    t.silent = std::move(*silent);
    t.url = std::move(*url);
    t.css = std::move(*css);
    t.animationValues = std::move(*anim);
    t.animationTags = std::move(*animTags);
    t.fragmentTags = std::move(*fragTags);
    t.mime = std::move(*mime);
    t.svg = std::move(*svg);
    t.svgCase = std::move(*svgCase);
    t.placeholder = *placeholder->asString();

    for (const JSONValue& entry : *props->asArray()) {
        const auto* parts = entry.asArray();
        if (!parts || parts->size() != 3 || !(*parts)[0].asString() || !(*parts)[1].asString()) return std::nullopt;
        // The tags stay none when the third part is not an array. An empty array gives a present
        // but empty set, which is a different value from none.
        NativeValidatorProperty property{*(*parts)[1].asString(), std::nullopt};
        if (const auto* tags = (*parts)[2].asArray()) {
            property.tags.emplace();
            for (const JSONValue& tag : *tags)
                if (const auto* s = tag.asString()) property.tags->insert(*s);
        }
        // A repeated name replaces the earlier entry.
        t.props[*(*parts)[0].asString()] = std::move(property);
    }
    for (const JSONValue& entry : *methods->asArray()) {
        const auto* parts = entry.asArray();
        if (!parts || parts->size() != 2 || !(*parts)[0].asString() || !(*parts)[1].asNumber()) return std::nullopt;
        auto count = tableInteger(*(*parts)[1].asNumber());
        if (!count) return std::nullopt;
        t.methods[*(*parts)[0].asString()] = *count;
    }
    // The size check on "limits" keeps `kept` within these six slots. A non-numeric entry is
    // skipped, which leaves fewer than six and refuses the tables, so a later limit cannot slide
    // into an earlier one's place.
    int64_t numbers[6];
    size_t kept = 0;
    for (const JSONValue& v : *limits->asArray()) {
        if (!v.asNumber()) continue;
        auto n = tableInteger(*v.asNumber());
        if (!n) return std::nullopt;
        numbers[kept++] = *n;
    }
    if (kept != 6) return std::nullopt;
    t.maxNodes = numbers[0];
    t.maxText = numbers[1];
    t.maxAttr = numbers[2];
    t.maxOps = numbers[3];
    t.maxCanvasCommands = numbers[4];
    t.limbo = numbers[5];

    // The fields of t already hold their defaults, and an absent key leaves them alone: without
    // "liveAnims" the limit stays 1024.
    if (!readOptionalInteger(o, "complexTextBudget", t.complexTextBudget) ||
        !readOptionalInteger(o, "textBudget", t.textBudget) ||
        !readOptionalInteger(o, "documentNodes", t.maxDocumentNodes) ||
        !readOptionalInteger(o, "nestingDepth", t.maxNestingDepth) ||
        !readOptionalInteger(o, "cssRules", t.maxCssRules) || !readOptionalInteger(o, "keyframes", t.maxKeyframes) ||
        !readOptionalInteger(o, "liveAnims", t.maxLiveAnims) ||
        !readOptionalInteger(o, "canvasPixels", t.maxCanvasPixels))
        return std::nullopt;
    if (const JSONValue* stop = o.value("stop"); stop && stop->asBool()) t.stop = *stop->asBool();
    if (auto textAttrs = readSet(o, "textAttrs")) t.textAttributes = std::move(*textAttrs);
    if (auto prefixes = ValidatorReaders::readStringList(o, "textAttrPrefixes"))
        t.textAttributePrefixes = std::move(*prefixes);
    return t;
}

namespace ValidatorReaders {

// One element that is not a string rejects the whole list instead of being left out. An empty
// array is a valid, empty list.
std::optional<std::vector<std::string>> readStringList(const JSONObject& object, std::string_view key) {
    const JSONValue* v = object.value(key);
    if (!v || !v->asArray()) return std::nullopt;
    std::vector<std::string> list;
    list.reserve(v->asArray()->size());
    for (const JSONValue& e : *v->asArray()) {
        if (!e.asString()) return std::nullopt;
        list.push_back(*e.asString());
    }
    return list;
}

// Each entry must be exactly two strings, or the whole map is refused. Of two pairs with the same
// key, the later one wins.
std::optional<TextMap> readStringPairs(const JSONObject& object, std::string_view key) {
    const JSONValue* v = object.value(key);
    if (!v || !v->asArray()) return std::nullopt;
    TextMap map;
    for (const JSONValue& e : *v->asArray()) {
        const auto* pair = e.asArray();
        if (!pair || pair->size() != 2 || !(*pair)[0].asString() || !(*pair)[1].asString()) return std::nullopt;
        map[*(*pair)[0].asString()] = *(*pair)[1].asString();
    }
    return map;
}

std::optional<int64_t> nodeID(const JSONValue* field) {
    if (!field || !field->asNumber()) return std::nullopt;
    double x = *field->asNumber();
    // Nothing is rounded: 5.0 gives 5, while 5.5 gives none. The finite test also turns away NaN
    // and infinities before the range comparisons.
    if (!std::isfinite(x) || x != std::trunc(x) || x <= 1 || x >= 2147483648.0) return std::nullopt;
    return static_cast<int64_t>(x);
}

// The result points into `field`, so it lives no longer than that JSON value. Null covers an
// absent field, a wrong type and an overlong string alike.
const std::string* boundedString(const JSONValue* field, int64_t max) {
    if (!field || !field->asString()) return nullptr;
    const std::string& s = *field->asString();
    if (overLength(s, max)) return nullptr;
    return &s;
}

std::optional<int64_t> overLength(std::string_view text, int64_t max) {
    // A UTF-16 unit takes at least one UTF-8 byte, so a text whose byte count fits needs no
    // counting. With a max of 1, a single two-byte letter goes on to be counted as one unit and
    // still passes.
    if (static_cast<int64_t>(text.size()) <= max) return std::nullopt;
    auto units = static_cast<int64_t>(utf16Length(text));
    if (units > max) return units;
    return std::nullopt;
}

// The equal-length test also bounds the indexing into `lowerName`. That name is not folded, so a
// capital letter in it would never match.
bool equalsIgnoringASCIICase(std::string_view text, std::string_view lowerName) {
    if (text.size() != lowerName.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lowerName[i]) return false;
    }
    return true;
}

std::string lowercasedName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::vector<CanvasResize> canvasResizes(const JSONValue::Array& commands) {
    std::vector<CanvasResize> resizes;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto* c = commands[i].asArray();
        if (!c || c->size() < 3 || c->size() > 16) continue;
        const auto* head = (*c)[0].asString();
        const auto* w = (*c)[1].asNumber();
        const auto* h = (*c)[2].asNumber();
        if (!head || *head != "r" || !w || !h) continue;
        // Written as a negated range so that NaN, which fails every comparison, is skipped as
        // well.
        if (!(*w >= 0 && *w <= 16384 && *h >= 0 && *h <= 16384)) continue;
        // The index is the command's position in the whole array, not among the resizes: a resize
        // to 300.7 by 150 at position 4 records 4, 300 and 150.
        resizes.push_back({static_cast<int64_t>(i), 0, std::trunc(*w), std::trunc(*h)});
    }
    return resizes;
}

}  // namespace ValidatorReaders

}  // namespace bw
