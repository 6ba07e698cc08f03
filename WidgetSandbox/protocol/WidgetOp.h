// One document operation of a widget, and op JSON: the array of op objects the renderer page reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

struct WidgetOp {
    enum class Kind : uint8_t {
        style = 0,
        attribute = 1,
        canvas = 2,
        other = 3,  // not modelled: travels as its whole object
        element = 4,
        text = 5,
        data = 6,
        insert = 7,
        remove = 8,
        removeAttribute = 9,
        css = 10,
    };
    static std::optional<Kind> kindFromRaw(uint8_t raw) {
        return raw <= 10 ? std::optional<Kind>(static_cast<Kind>(raw)) : std::nullopt;
    }

    using Attribute = std::pair<std::string, std::string>;

    Kind kind = Kind::other;
    int64_t id = 0;
    std::string name;   // property, attribute name or tag
    std::string value;  // style or attribute value, text, data, stylesheet, or adopt target
    bool important = false;  // or an element's SVG flag
    std::optional<JSONObject> fields;          // other only
    std::optional<WidgetCanvasBatch> canvas;   // canvas only
    int64_t parent = 0;                        // insert only
    std::optional<int64_t> before;             // insert only; none appends
    std::vector<Attribute> attributes;         // element only, in order, duplicates allowed

    static WidgetOp makeStyle(int64_t id, std::string name, std::string value, bool important);
    static WidgetOp makeCanvas(int64_t id, WidgetCanvasBatch batch);
    static WidgetOp makeAttribute(int64_t id, std::string name, std::string value);
    static WidgetOp makeElement(int64_t id, std::string tag, bool svg, std::vector<Attribute> attributes,
                                std::optional<std::string> adopt = std::nullopt);
    static WidgetOp makeText(int64_t id, std::string text);
    static WidgetOp makeData(int64_t id, std::string data);
    static WidgetOp makeInsert(int64_t id, int64_t parent, std::optional<int64_t> before);
    static WidgetOp makeRemove(int64_t id);
    static WidgetOp makeRemoveAttribute(int64_t id, std::string name);
    static WidgetOp makeCss(int64_t id, std::string text);

    // Reads one op object; whatever breaks the reading rules becomes kind other with the whole object.
    static WidgetOp read(const JSONObject& object);

    std::string_view tag() const { return kind == Kind::element ? std::string_view(name) : std::string_view(); }
    bool svg() const { return kind == Kind::element && important; }
    std::optional<std::string> adopt() const;
    // The op name; for kind other the object's "op" member when it is a string.
    std::optional<std::string> op() const;
    // A member of the op's object form, or none.
    std::optional<JSONValue> operator[](std::string_view key) const;

    // "[", the records' objects separated by ",", "]".
    static std::string json(const std::vector<WidgetOp>& ops);
    // One record's object.
    void write(std::string& out) const;

    bool operator==(const WidgetOp&) const = default;
};

}  // namespace bw
