/*
 * Appends op objects as JSON text straight to the string the writer was given, with no tree in
 * between. Each public call outside the element trio writes one whole object. An element stays
 * open from beginElement, through its elementAttribute calls, until endElement closes it, and the
 * two counters carry the state between them. Op names and member keys are written without
 * escaping, so callers must pass plain names there.
 */
#include "WidgetSandbox/protocol/OpJSONWriter.h"

#include "WidgetSandbox/protocol/OpText.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "WidgetSandbox/runtime/json/NumberText.h"

namespace bw {

void OpJSONWriter::head(std::string_view op, int64_t id) {
    out_ += "{\"op\":\"";
    out_ += op;
    out_ += "\",\"id\":";
    OpText::appendInteger(id, out_);
}

void OpJSONWriter::quoted(std::string_view text) {
    if (form_ == Form::typed)
        OpText::appendQuoted(text, out_);
    else
        JSONValue::appendQuoted(text, out_);
}

void OpJSONWriter::member(std::string_view key, std::string_view value) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
    quoted(value);
}

void OpJSONWriter::style(int64_t id, std::string_view name, std::string_view value, bool important) {
    head("style", id);
    member("name", name);
    member("value", value);
    if (important)
        out_ += ",\"important\":true";
    else if (form_ == Form::typed)
        out_ += ",\"important\":false";
    out_ += '}';
}

void OpJSONWriter::attribute(int64_t id, std::string_view name, std::string_view value) {
    head("attr", id);
    member("name", name);
    member("value", value);
    out_ += '}';
}

void OpJSONWriter::removeAttribute(int64_t id, std::string_view name) {
    head("rattr", id);
    member("name", name);
    out_ += '}';
}

void OpJSONWriter::characterData(std::string_view op, int64_t id, std::string_view data) {
    head(op, id);
    member("data", data);
    out_ += '}';
}

// Writes its own opening instead of using head(), because "parent" must stand between "op" and
// "id".
void OpJSONWriter::insert(int64_t parent, int64_t id, std::optional<int64_t> before) {
    out_ += "{\"op\":\"ins\",\"parent\":";
    OpText::appendInteger(parent, out_);
    out_ += ",\"id\":";
    OpText::appendInteger(id, out_);
    out_ += ",\"before\":";
    if (before)
        OpText::appendInteger(*before, out_);
    else
        out_ += "null";
    out_ += '}';
}

void OpJSONWriter::remove(int64_t id) {
    head("rm", id);
    out_ += '}';
}

void OpJSONWriter::css(int64_t id, std::string_view text) {
    head("css", id);
    member("text", text);
    out_ += '}';
}

void OpJSONWriter::canvas(int64_t id, const WidgetCanvasBatch* batch) {
    head("canvas", id);
    out_ += ",\"cmds\":";
    // Stays empty both for a null batch and for a batch whose json() gives nothing, so the two
    // cases share the fallback below.
    std::optional<std::string> commands;
    if (batch) commands = batch->json(form_ == Form::typed ? &OpText::appendOpNumber : &CanvasWords::appendNumberText);
    if (commands)
        out_ += *commands;
    else
        out_ += form_ == Form::typed ? "[]" : "null";
    out_ += '}';
}

void OpJSONWriter::canvasPlaceholder(int64_t id, int64_t key) {
    head("canvas", id);
    out_ += ",\"bin\":";
    OpText::appendInteger(key, out_);
    out_ += '}';
}

// The count must be zero exactly when no elementAttribute call follows: the binary form opens
// "attrs" only for a positive count, and endElement closes it by the same test. With id 7, tag "p"
// and no attributes, the typed form ends up as {"op":"el","id":7,"tag":"p","attrs":[]} and the
// binary form as {"op":"el","id":7,"tag":"p"}.
void OpJSONWriter::beginElement(int64_t id, std::string_view tag, bool svg, std::size_t attributeCount) {
    head("el", id);
    member("tag", tag);
    if (svg) out_ += ",\"ns\":\"svg\"";
    attributeCount_ = attributeCount;
    attributesWritten_ = 0;
    if (form_ == Form::typed)
        out_ += ",\"attrs\":[";
    else if (attributeCount > 0)
        out_ += ",\"attrs\":{";
}

void OpJSONWriter::elementAttribute(std::string_view name, std::string_view value) {
    // The test sees the count before this attribute, so the first one gets no comma.
    if (attributesWritten_++ > 0) out_ += ',';
    if (form_ == Form::typed) {
        out_ += '[';
        OpText::appendQuoted(name, out_);
        out_ += ',';
        OpText::appendQuoted(value, out_);
        out_ += ']';
    } else {
        out_ += '"';
        JSONValue::appendEscaped(name, out_);
        out_ += "\":\"";
        JSONValue::appendEscaped(value, out_);
        out_ += '"';
    }
}

// The binary form ignores `adopt`. Its first brace closes the attributes object, the last one the
// element.
void OpJSONWriter::endElement(std::string_view adopt) {
    if (form_ == Form::typed) {
        out_ += ']';
        if (!adopt.empty()) member("adopt", adopt);
    } else if (attributeCount_ > 0) {
        out_ += '}';
    }
    out_ += '}';
}

}  // namespace bw
