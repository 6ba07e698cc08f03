/*
 * Turns op objects into typed records and records back into op JSON. read hands the object to
 * readModelled, which accepts it only when its members fit one known shape; whatever it refuses is
 * kept whole in fields as kind other, so an unknown op can still be passed on. The make functions
 * share the name, value and important fields between kinds, and the accessors, operator[] and
 * write undo that mapping by switching on kind. A new kind therefore needs its case in opName,
 * operator[] and write, and a branch in readModelled if it is to be read.
 */
#include "WidgetSandbox/protocol/WidgetOp.h"

#include <cmath>

#include "WidgetSandbox/protocol/OpJSONWriter.h"
#include "WidgetSandbox/protocol/OpText.h"

namespace bw {

namespace {

constexpr double twoTo53 = 9007199254740992.0;

// Gives the member only when it is a whole number strictly inside ±2^53, where a double still
// names one integer. 9007199254740991 passes, but 9007199254740992 is refused because
// 9007199254740993 rounds to that same double. The range test also makes the cast to int64_t well
// defined.
std::optional<int64_t> integerMember(const JSONObject& object, std::string_view key) {
    const JSONValue* v = object.value(key);
    const double* d = v ? v->asNumber() : nullptr;
    if (!d || !OpText::isIntegral(*d) || !(std::fabs(*d) < twoTo53)) return std::nullopt;
    return static_cast<int64_t>(*d);
}

const std::string* stringMember(const JSONObject& object, std::string_view key) {
    const JSONValue* v = object.value(key);
    return v ? v->asString() : nullptr;
}

// Any number or boolean, truncated toward zero (true is 1).
std::optional<int64_t> looseId(const JSONObject& object) {
    // Only style ops and kind other take their id this way: 3.7 reads as 3, while a string or null
    // gives none.
    const JSONValue* v = object.value("id");
    if (!v) return std::nullopt;
    if (const double* d = v->asNumber()) return OpText::truncatedInt64(*d);
    if (const bool* b = v->asBool()) return *b ? 1 : 0;
    return std::nullopt;
}

// Tries one branch per op name and returns none at the first rule broken, which makes read keep
// the whole object. Except for style, each branch demands an exact member count, so an object with
// an extra member is not read into a record that would drop it on writing. There is no branch for
// canvas: such an object stays kind other.
std::optional<WidgetOp> readModelled(const JSONObject& object) {
    const std::string* op = stringMember(object, "op");
    if (!op) return std::nullopt;
    const size_t count = object.size();
    const std::string_view name = *op;

    if (name == "style") {
        auto id = looseId(object);
        const std::string* property = stringMember(object, "name");
        // op, id, name, value and important make five members. value and important may be missing
        // and then read as an empty text and false, but a wrong type refuses the op.
        if (!id || !property || count > 5) return std::nullopt;
        std::string value;
        if (const JSONValue* v = object.value("value")) {
            if (!v->asString()) return std::nullopt;
            value = *v->asString();
        }
        bool important = false;
        if (const JSONValue* v = object.value("important")) {
            if (!v->asBool()) return std::nullopt;
            important = *v->asBool();
        }
        return WidgetOp::makeStyle(*id, *property, std::move(value), important);
    }

    auto id = integerMember(object, "id");
    if (!id) return std::nullopt;
    if (name == "text" || name == "data") {
        const std::string* data = stringMember(object, "data");
        if (!data || count != 3) return std::nullopt;
        return name == "text" ? WidgetOp::makeText(*id, *data) : WidgetOp::makeData(*id, *data);
    }
    if (name == "rm") {
        if (count != 2) return std::nullopt;
        return WidgetOp::makeRemove(*id);
    }
    if (name == "ins") {
        auto parent = integerMember(object, "parent");
        const JSONValue* beforeValue = object.value("before");
        // before has to be present even when it is null, so op, id, parent and before give the
        // count of four. Null leaves the optional empty, which means append, and anything else
        // must be an integer.
        if (!parent || !beforeValue || count != 4) return std::nullopt;
        std::optional<int64_t> before;
        if (!beforeValue->isNull()) {
            before = integerMember(object, "before");
            if (!before) return std::nullopt;
        }
        return WidgetOp::makeInsert(*id, *parent, before);
    }
    if (name == "rattr") {
        const std::string* attribute = stringMember(object, "name");
        if (!attribute || count != 3) return std::nullopt;
        return WidgetOp::makeRemoveAttribute(*id, *attribute);
    }
    if (name == "attr") {
        const std::string* attribute = stringMember(object, "name");
        const std::string* value = stringMember(object, "value");
        if (!attribute || !value || count != 4) return std::nullopt;
        return WidgetOp::makeAttribute(*id, *attribute, *value);
    }
    if (name == "css") {
        const std::string* text = stringMember(object, "text");
        if (!text || count != 3) return std::nullopt;
        return WidgetOp::makeCss(*id, *text);
    }
    if (name == "el") {
        const std::string* tag = stringMember(object, "tag");
        const JSONValue* attrs = object.value("attrs");
        if (!tag || !attrs || !attrs->asArray()) return std::nullopt;
        const JSONValue* ns = object.value("ns");
        const JSONValue* adoptValue = object.value("adopt");
        // op, id, tag and attrs are the four fixed members; ns and adopt add one each when
        // present, so an element with both must have six. A misspelt optional member breaks the
        // count.
        if (count != 4 + (ns ? 1u : 0u) + (adoptValue ? 1u : 0u)) return std::nullopt;
        if (ns && !(ns->asString() && *ns->asString() == "svg")) return std::nullopt;
        std::optional<std::string> adopt;
        if (adoptValue) {
            const std::string* target = adoptValue->asString();
            // None of the three accepted targets is empty, which lets an empty value field stand
            // for no adopt target.
            if (!target || !(*target == "html" || *target == "head" || *target == "body")) return std::nullopt;
            adopt = *target;
        }
        std::vector<WidgetOp::Attribute> attributes;
        attributes.reserve(attrs->asArray()->size());
        for (const JSONValue& entry : *attrs->asArray()) {
            const JSONValue::Array* pair = entry.asArray();
            if (!pair || pair->size() != 2 || !(*pair)[0].asString() || !(*pair)[1].asString()) return std::nullopt;
            attributes.emplace_back(*(*pair)[0].asString(), *(*pair)[1].asString());
        }
        return WidgetOp::makeElement(*id, *tag, ns != nullptr, std::move(attributes), std::move(adopt));
    }
    return std::nullopt;
}

// JSON has no spelling for NaN or infinity, so write searches the whole tree, nested arrays and
// objects included, before it writes a kind other object.
bool hasNonFinite(const JSONValue& value) {
    if (const double* d = value.asNumber()) return !std::isfinite(*d);
    if (const JSONValue::Array* a = value.asArray()) {
        for (const JSONValue& v : *a)
            if (hasNonFinite(v)) return true;
    }
    if (const JSONObject* o = value.asObject()) {
        for (const JSONValue& v : o->values())
            if (hasNonFinite(v)) return true;
    }
    return false;
}

// Null for kind other, whose name lives in its fields. op and operator[] deal with that kind
// first, since building a string from a null pointer is undefined.
const char* opName(WidgetOp::Kind kind) {
    switch (kind) {
    case WidgetOp::Kind::style: return "style";
    case WidgetOp::Kind::attribute: return "attr";
    case WidgetOp::Kind::canvas: return "canvas";
    case WidgetOp::Kind::other: return nullptr;
    case WidgetOp::Kind::element: return "el";
    case WidgetOp::Kind::text: return "text";
    case WidgetOp::Kind::data: return "data";
    case WidgetOp::Kind::insert: return "ins";
    case WidgetOp::Kind::remove: return "rm";
    case WidgetOp::Kind::removeAttribute: return "rattr";
    case WidgetOp::Kind::css: return "css";
    }
    return nullptr;
}

// Leaves the fields a kind does not use at their defaults, so the memberwise == does not tell two
// equal ops apart by leftovers.
WidgetOp started(WidgetOp::Kind kind, int64_t id) {
    WidgetOp op;
    op.kind = kind;
    op.id = id;
    return op;
}

WidgetOp withValue(WidgetOp::Kind kind, int64_t id, std::string value) {
    auto op = started(kind, id);
    op.value = std::move(value);
    return op;
}

}  // namespace

WidgetOp WidgetOp::makeStyle(int64_t id, std::string name, std::string value, bool important) {
    auto op = started(Kind::style, id);
    op.name = std::move(name);
    op.value = std::move(value);
    op.important = important;
    return op;
}

WidgetOp WidgetOp::makeCanvas(int64_t id, WidgetCanvasBatch batch) {
    auto op = started(Kind::canvas, id);
    op.canvas = std::move(batch);
    return op;
}

WidgetOp WidgetOp::makeAttribute(int64_t id, std::string name, std::string value) {
    auto op = started(Kind::attribute, id);
    op.name = std::move(name);
    op.value = std::move(value);
    return op;
}

// Packs the element into shared fields: name is the tag, important the SVG flag, value the adopt
// target. An absent target and an empty one end up the same, and adopt() reports none for both.
WidgetOp WidgetOp::makeElement(int64_t id, std::string tag, bool svg, std::vector<Attribute> attributes,
                               std::optional<std::string> adopt) {
    auto op = started(Kind::element, id);
    op.name = std::move(tag);
    op.important = svg;
    op.attributes = std::move(attributes);
    if (adopt) op.value = std::move(*adopt);
    return op;
}

WidgetOp WidgetOp::makeText(int64_t id, std::string text) { return withValue(Kind::text, id, std::move(text)); }

WidgetOp WidgetOp::makeData(int64_t id, std::string data) { return withValue(Kind::data, id, std::move(data)); }

WidgetOp WidgetOp::makeInsert(int64_t id, int64_t parent, std::optional<int64_t> before) {
    auto op = started(Kind::insert, id);
    op.parent = parent;
    op.before = before;
    return op;
}

WidgetOp WidgetOp::makeRemove(int64_t id) { return started(Kind::remove, id); }

WidgetOp WidgetOp::makeRemoveAttribute(int64_t id, std::string name) {
    auto op = started(Kind::removeAttribute, id);
    op.name = std::move(name);
    return op;
}

WidgetOp WidgetOp::makeCss(int64_t id, std::string text) { return withValue(Kind::css, id, std::move(text)); }

WidgetOp WidgetOp::read(const JSONObject& object) {
    if (!object.empty()) {
        if (auto op = readModelled(object)) return std::move(*op);
    }
    WidgetOp op;
    op.kind = Kind::other;
    // An op that was refused keeps a loose id beside its whole object: an id of true gives 1, and
    // one that is missing or a string gives 0.
    op.id = looseId(object).value_or(0);
    op.fields = object;
    return op;
}

std::optional<std::string> WidgetOp::adopt() const {
    if (kind == Kind::element && !value.empty()) return value;
    return std::nullopt;
}

std::optional<std::string> WidgetOp::op() const {
    if (kind != Kind::other) return std::string(opName(kind));
    if (!fields) return std::nullopt;
    const JSONValue* v = fields->value("op");
    if (v && v->asString()) return *v->asString();
    return std::nullopt;
}

// Answers as though the op were still an object, building each value from the typed fields. None
// means the object would have no such member.
std::optional<JSONValue> WidgetOp::operator[](std::string_view key) const {
    if (kind == Kind::other) {
        if (!fields) return std::nullopt;
        const JSONValue* v = fields->value(key);
        return v ? std::optional<JSONValue>(*v) : std::nullopt;
    }
    if (key == "op") return JSONValue::string(opName(kind));
    if (key == "id") return JSONValue::number(static_cast<double>(id));
    switch (kind) {
    case Kind::style:
        if (key == "name") return JSONValue::string(name);
        if (key == "value") return JSONValue::string(value);
        if (key == "important") return JSONValue::boolean(important);
        break;
    case Kind::attribute:
        if (key == "name") return JSONValue::string(name);
        if (key == "value") return JSONValue::string(value);
        break;
    case Kind::canvas:
        if (key == "cmds" && canvas) return canvas->commands();
        break;
    case Kind::element:
        if (key == "tag") return JSONValue::string(name);
        if (key == "ns" && important) return JSONValue::string("svg");
        if (key == "adopt" && !value.empty()) return JSONValue::string(value);
        if (key == "attrs") {
            JSONValue::Array list;
            list.reserve(attributes.size());
            for (const Attribute& a : attributes)
                list.push_back(JSONValue::array({JSONValue::string(a.first), JSONValue::string(a.second)}));
            return JSONValue::array(std::move(list));
        }
        break;
    case Kind::text:
    case Kind::data:
        if (key == "data") return JSONValue::string(value);
        break;
    case Kind::insert:
        if (key == "parent") return JSONValue::number(static_cast<double>(parent));
        // An insert always has a before member: without a sibling it is JSON null, not none,
        // matching what read demands.
        if (key == "before") return before ? JSONValue::number(static_cast<double>(*before)) : JSONValue::null();
        break;
    case Kind::removeAttribute:
        if (key == "name") return JSONValue::string(name);
        break;
    case Kind::css:
        if (key == "text") return JSONValue::string(value);
        break;
    case Kind::other:
    case Kind::remove: break;
    }
    return std::nullopt;
}

void WidgetOp::write(std::string& out) const {
    OpJSONWriter writer(out, OpJSONWriter::Form::typed);
    switch (kind) {
    case Kind::style: return writer.style(id, name, value, important);
    case Kind::attribute: return writer.attribute(id, name, value);
    case Kind::canvas: return writer.canvas(id, canvas ? &*canvas : nullptr);
    case Kind::other: {
        if (!fields) {
            out += "null";
            return;
        }
        JSONValue whole = JSONValue::object(*fields);
        // A number that JSON cannot carry turns the whole op into null, so the array around it
        // still parses and later ops keep their places.
        if (hasNonFinite(whole))
            out += "null";
        else
            whole.write(out);
        return;
    }
    case Kind::element:
        writer.beginElement(id, name, important, attributes.size());
        for (const Attribute& a : attributes) writer.elementAttribute(a.first, a.second);
        return writer.endElement(value);
    case Kind::text: return writer.characterData("text", id, value);
    case Kind::data: return writer.characterData("data", id, value);
    case Kind::insert: return writer.insert(parent, id, before);
    case Kind::remove: return writer.remove(id);
    case Kind::removeAttribute: return writer.removeAttribute(id, name);
    case Kind::css: return writer.css(id, value);
    }
}

std::string WidgetOp::json(const std::vector<WidgetOp>& ops) {
    std::string out;
    // An estimate of 64 bytes an op plus the two brackets, 194 for three ops; longer output only
    // costs a reallocation.
    out.reserve(ops.size() * 64 + 2);
    out += '[';
    for (size_t i = 0; i < ops.size(); ++i) {
        if (i) out += ',';
        ops[i].write(out);
    }
    out += ']';
    return out;
}

}  // namespace bw
