// Op forms: the fields each JSON or binary op must carry, checked in order, then its handler.
#include <cmath>

#include "WidgetSandbox/validation/NativeValidator.h"

namespace bw {

namespace {

// Checks the fields of JSON and binary ops and hands them to the handlers. Both forms end in the
// same methods for elements, text, attributes, styles and tree edits, so those rules exist once;
// canvas batches have a separate method for each form. setProperty and callMethod take JSON
// objects, which a binary op can also carry, and write their own records to out_. A handler's
// false refuses the op, while true can also mean that it was accepted with nothing to render.
constexpr int64_t maxTag = 64;
constexpr int64_t maxName = 128;

// Id 1 is outside the range and is accepted just as the parent of an insert; the binary form also
// uses 0 there for "no node before".
bool nodeIdRange(int64_t id) { return id >= 2 && id <= 2147483647; }

}  // namespace

bool NativeValidator::applyOp(const JSONObject& op) {
    const JSONValue* kind = op.value("op");
    if (!kind || !kind->asString()) return false;
    const std::string& name = *kind->asString();
    // These two read the id themselves, so they branch off before the shared id check.
    if (name == "prop") return setProperty(op);
    if (name == "call") return callMethod(op);

    auto id = ValidatorReaders::nodeID(op.value("id"));
    if (!id) return false;
    // A text or attribute value: a string, with its length limit failing through the stop mechanism.
    auto value = [&](std::string_view key, bool text) -> const std::string* {
        const JSONValue* v = op.value(key);
        if (!v || !v->asString()) return nullptr;
        if (auto length = ValidatorReaders::overLength(*v->asString(), text ? tables_.maxText : tables_.maxAttr)) {
            // The result is not used: an overlong value gives a null pointer and the op is
            // refused, whatever the limit method answers.
            text ? textLimit(*length) : attributeLimit(*length);
            return nullptr;
        }
        return v->asString();
    };

    if (name == "el") {
        const std::string* tag = ValidatorReaders::boundedString(op.value("tag"), maxTag);
        if (!tag) return false;
        const JSONValue* ns = op.value("ns");
        // A missing ns means HTML. Anything present must be the string "svg", so null is refused
        // too, and the later test for presence is enough to tell svg.
        if (ns && !(ns->asString() && *ns->asString() == "svg")) return false;
        const JSONValue* attrs = op.value("attrs");
        if (attrs && !attrs->asObject()) return false;
        std::vector<std::pair<std::string, std::optional<std::string>>> attributes;
        // A value that is not a string travels as an empty optional, which createElement skips;
        // the element itself is still created.
        if (attrs)
            for (const auto& [key, v] : attrs->asObject()->orderedEntries())
                attributes.emplace_back(*key, v->asString() ? std::optional(*v->asString()) : std::nullopt);
        return createElement(*id, *tag, ns != nullptr, attributes);
    }
    if (name == "text" || name == "comment" || name == "data") {
        const std::string* data = value("data", true);
        if (!data) return false;
        return name == "data" ? setData(*id, *data) : createCharacterNode(*id, *data, name == "text");
    }
    if (name == "attr" || name == "rattr" || name == "style") {
        const std::string* attribute = ValidatorReaders::boundedString(op.value("name"), maxName);
        if (!attribute) return false;
        // Removal needs no value, so it leaves before that field is read.
        if (name == "rattr") return removeAttribute(*id, *attribute);
        const std::string* v = value("value", false);
        if (!v) return false;
        if (name == "attr") return setAttribute(*id, *attribute, *v);
        const JSONValue* important = op.value("important");
        // A missing important field, or one that is not a boolean, counts as false and does not
        // refuse the op.
        return setStyle(*id, *attribute, *v, important && important->asBool() && *important->asBool());
    }
    if (name == "ins") {
        const JSONValue* parentField = op.value("parent");
        std::optional<int64_t> parent = ValidatorReaders::nodeID(parentField);
        // Lets an insert name 1 as its parent, a number the other id fields of an op do not get
        // this exception for.
        if (!parent && parentField && parentField->asNumber() && *parentField->asNumber() == 1) parent = 1;
        if (!parent) return false;
        const JSONValue* beforeField = op.value("before");
        // The field must be there: null means no reference node, a missing field or a bad id
        // refuses the op.
        if (!beforeField) return false;
        std::optional<int64_t> before;
        if (!beforeField->isNull()) {
            before = ValidatorReaders::nodeID(beforeField);
            if (!before) return false;
        }
        return insertNode(*parent, *id, before);
    }
    if (name == "rm") return removeNode(*id);
    if (name == "canvas") {
        const JSONValue* cmds = op.value("cmds");
        if (!cmds || !cmds->asArray()) return false;
        auto count = static_cast<int64_t>(cmds->asArray()->size());
        // Exactly maxCanvasCommands still passes. The count is tested before any command is read
        // or the canvas is looked up.
        if (count > tables_.maxCanvasCommands)
            return stopWidget("Canvas limit exceeded: " + std::to_string(count) + " commands in one send (max " +
                              std::to_string(tables_.maxCanvasCommands) + ")");
        return applyCanvasOp(*id, *cmds->asArray());
    }
    return false;
}

bool NativeValidator::applyBinaryOp(const BinaryOp& op, const StagedCanvasBatches& canvas) {
    // The limit method runs just for strings that are too long, and its answer becomes the result
    // of the check.
    auto textOk = [&](const BinaryString& s) { return s.units <= tables_.maxText || textLimit(s.units); };
    auto attrOk = [&](const BinaryString& s) { return s.units <= tables_.maxAttr || attributeLimit(s.units); };
    return std::visit(
        [&](const auto& o) -> bool {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, BinaryOp::Element>) {
                // The tag and name bounds are compared in the units stored with the binary string,
                // not in bytes of s.
                if (!nodeIdRange(o.id) || o.tag.units > maxTag) return false;
                std::vector<std::pair<std::string, std::optional<std::string>>> attributes;
                for (const auto& [n, v] : BinaryOps::orderedAttributes(o.attributes)) attributes.emplace_back(n.s, v.s);
                return createElement(o.id, o.tag.s, o.svg, attributes);
            } else if constexpr (std::is_same_v<T, BinaryOp::Text> || std::is_same_v<T, BinaryOp::Comment>) {
                if (!nodeIdRange(o.id) || !textOk(o.data)) return false;
                return createCharacterNode(o.id, o.data.s, std::is_same_v<T, BinaryOp::Text>);
            } else if constexpr (std::is_same_v<T, BinaryOp::Data>) {
                if (!nodeIdRange(o.id) || !textOk(o.data)) return false;
                return setData(o.id, o.data.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::Attribute>) {
                if (!nodeIdRange(o.id) || o.name.units > maxName || !attrOk(o.value)) return false;
                return setAttribute(o.id, o.name.s, o.value.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::RemoveAttribute>) {
                if (!nodeIdRange(o.id) || o.name.units > maxName) return false;
                return removeAttribute(o.id, o.name.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::Insert>) {
                if (!nodeIdRange(o.id) || o.parent < 1 || o.parent > 2147483647) return false;
                if (o.before != 0 && !nodeIdRange(o.before)) return false;
                // The 0 of the binary form becomes an empty optional here, as null does in the
                // JSON form.
                return insertNode(o.parent, o.id, o.before == 0 ? std::nullopt : std::optional(o.before));
            } else if constexpr (std::is_same_v<T, BinaryOp::Remove>) {
                return nodeIdRange(o.id) && removeNode(o.id);
            } else if constexpr (std::is_same_v<T, BinaryOp::Style>) {
                if (!nodeIdRange(o.id) || o.name.units > maxName || !attrOk(o.value)) return false;
                return setStyle(o.id, o.name.s, o.value.s, o.important);
            } else if constexpr (std::is_same_v<T, BinaryOp::Canvas>) {
                // The op carries a key and its commands lie in the staged batches; an unknown key
                // refuses it. The id needs no check here because applyBinaryCanvas starts with
                // one.
                auto it = canvas.find(o.key);
                return it != canvas.end() && applyBinaryCanvas(o.id, it->second);
            } else {
                // An op carried as JSON goes through applyOp and so meets the same checks as one
                // from a JSON batch.
                return o.value.asObject() && applyOp(*o.value.asObject());
            }
        },
        op.op);
}

bool NativeValidator::setProperty(const JSONObject& op) {
    auto id = ValidatorReaders::nodeID(op.value("id"));
    const JSONValue* nameField = op.value("name");
    if (!id || !nameField || !nameField->asString()) return false;
    const std::string& name = *nameField->asString();
    auto property = tables_.props.find(name);
    // The table is the allow-list: a property it does not name is refused before the node is
    // looked at.
    if (property == tables_.props.end()) return false;
    Node* n = find(*id);
    if (!n || n->kind != Kind::element) return false;
    const JSONValue* value = op.value("value");
    if (!value) return false;
    std::string_view type;
    // Null, arrays, objects, NaN and infinities have no type here and are refused.
    if (value->asBool()) type = "boolean";
    else if (value->asNumber() && std::isfinite(*value->asNumber())) type = "number";
    else if (value->asString()) type = "string";
    else return false;
    // Nothing is converted: the string "true" does not fit a boolean property, nor "5" a number.
    if (type != property->second.type) return false;
    // Comes before the rendered test, so an overlong string meets the limit even on an element
    // that is not rendered.
    if (value->asString())
        if (auto length = ValidatorReaders::overLength(*value->asString(), tables_.maxText)) return textLimit(*length);
    if (!n->rendered) return true;
    // A property that does not belong to this tag is ignored, not refused. An entry without a tag
    // set applies to any rendered element.
    if (property->second.tags && !property->second.tags->count(n->tag)) return true;
    // The "prop:" prefix keeps this slot apart from the "attr:" slot of the same name, so a
    // property and an attribute are charged separately.
    if (value->asString() && !updateTextSlot(*n, "prop:" + name, *value->asString())) return false;
    // Built anew from the checked fields, so extra fields in the widget's op do not travel on.
    JSONObject record;
    record.setValue(JSONValue::string("prop"), "op");
    record.setValue(JSONValue::number(double(*id)), "id");
    record.setValue(JSONValue::string(name), "name");
    record.setValue(*value, "value");
    out_.push_back(WidgetOp::read(record));
    return true;
}

bool NativeValidator::callMethod(const JSONObject& op) {
    auto id = ValidatorReaders::nodeID(op.value("id"));
    const JSONValue* methodField = op.value("method");
    if (!id || !methodField || !methodField->asString()) return false;
    const std::string& method = *methodField->asString();
    auto entry = tables_.methods.find(method);
    if (entry == tables_.methods.end()) return false;
    Node* n = find(*id);
    if (!n || n->kind != Kind::element) return false;
    if (!n->rendered) return true;
    const bool scroll = method == "scrollIntoView";
    const JSONValue* args = op.value("args");
    JSONValue::Array arguments;
    // scrollIntoView without arguments, or with an empty list, gets this fixed set, which lies
    // within the bounds tested below. If args is something other than an array, the default is not
    // used.
    if (scroll && (!args || (args->asArray() && args->asArray()->empty()))) {
        for (double x : {0.0, 3.0, 0.0, 0.0}) arguments.push_back(JSONValue::number(x));
    } else if (entry->second >= 1) {
        const auto* list = args ? args->asArray() : nullptr;
        // Too few arguments refuse the call, extra ones are ignored: with 2 required and 3 sent,
        // the first two are taken.
        if (!list || static_cast<int64_t>(list->size()) < entry->second) return false;
        for (int64_t i = 0; i < entry->second; ++i) {
            const double* x = (*list)[size_t(i)].asNumber();
            if (!x || !std::isfinite(*x)) return false;
            arguments.push_back(JSONValue::number(*x));
        }
        if (scroll) {
            // The upper bound for each position, with 0 as the lower one; values must be whole. 0,
            // 3, 2, 1 passes, 0, 3, 3, 0 fails at the third place and 0.5 fails anywhere. The
            // loop's cap of 4 keeps the index inside this array.
            const double highest[4] = {3, 3, 2, 1};
            for (size_t i = 0; i < std::min<size_t>(4, arguments.size()); ++i) {
                double x = *arguments[i].asNumber();
                if (std::round(x) != x || x < 0 || x > highest[i]) return false;
            }
        }
    }
    // Apart from scrollIntoView, a method that requires no arguments gets an empty list here,
    // whatever the op sent.
    JSONObject record;
    record.setValue(JSONValue::string("call"), "op");
    record.setValue(JSONValue::number(double(*id)), "id");
    record.setValue(JSONValue::string(method), "method");
    record.setValue(JSONValue::array(std::move(arguments)), "args");
    out_.push_back(WidgetOp::read(record));
    return true;
}

}  // namespace bw
