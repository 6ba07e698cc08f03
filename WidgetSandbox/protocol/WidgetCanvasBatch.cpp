/*
 * Decodes a flat array of doubles into drawing commands and renders them as JSON values or
 * directly as text. The walker checks one command at a time, and forEach passes each good one to
 * commands() or json(). Strings and lists are not copied while walking: a value holds an index or
 * a word range into the batch. On a malformed stream commands() keeps what it has, while json()
 * gives up the whole text.
 */
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"

#include <cassert>
#include <cmath>

#include "WidgetSandbox/protocol/OpText.h"

namespace bw {

using Value = WidgetCanvasBatch::Value;

// A command is four words (kind, name, ident, argument count), then a tag and a payload per
// argument, with list numbers following inline. With one string "x", the words 0, 0, 0, 2, 0, 1.5,
// 5, 2, 10, 20 read as kind 0 named "x" with the number 1.5 and the list at words 8 to 10. The
// outputs may be half filled on malformed, so use them only after Step::command.
CanvasBatchWalker::Step CanvasBatchWalker::next(WidgetCanvasBatch::Command& command, std::vector<Value>& arguments) {
    const size_t count = words_.size();
    if (at_ >= count) return Step::end;
    if (count - at_ < 4) return Step::malformed;
    const double* w = words_.data() + at_;
    double kind = w[0], name = w[1], argc = w[3];
    // NaN slips through both range comparisons, so the integral test must stay beside them and
    // ahead of the casts below.
    if (!OpText::isIntegral(kind) || kind < 0 || kind > 6) return Step::malformed;
    // The subtraction is done in double, so an empty string table gives -1 and admits only the "no
    // name" value; in size_t it would wrap.
    if (!OpText::isIntegral(name) || name < -1 || name > static_cast<double>(stringCount_) - 1) return Step::malformed;
    if (!OpText::isIntegral(argc) || argc < 0 || argc > 64) return Step::malformed;
    command.kind = static_cast<int>(kind);
    command.name = static_cast<int64_t>(name);
    command.ident = w[2];
    arguments.clear();
    size_t q = at_ + 4;
    const size_t argumentStart = q;
    const int n = static_cast<int>(argc);
    for (int i = 0; i < n; ++i) {
        if (count - q < 2) return Step::malformed;
        double tag = words_[q], payload = words_[q + 1];
        q += 2;
        Value value;
        if (tag == 0) {
            value.tag = Value::Tag::number;
            value.number = payload;
        } else if (tag == 1) {
            // Unlike a command's name, a string argument has no -1 form and must point at an
            // existing entry.
            if (!OpText::isIntegral(payload) || payload < 0 || payload >= static_cast<double>(stringCount_))
                return Step::malformed;
            value.tag = Value::Tag::string;
            value.index = static_cast<int64_t>(payload);
        } else if (tag == 2 || tag == 3 || tag == 4) {
            value.tag = tag == 2 ? Value::Tag::gradient : tag == 3 ? Value::Tag::path : Value::Tag::node;
            value.number = payload;
        } else if (tag == 5) {
            // Compared as a double first so a huge or NaN count never reaches the conversion.
            if (!OpText::isIntegral(payload) || payload < 0 || payload > static_cast<double>(count - q))
                return Step::malformed;
            size_t length = static_cast<size_t>(payload);
            value.tag = Value::Tag::list;
            value.list = {q, q + length};
            q += length;
        } else if (tag == 6) {
            value.tag = Value::Tag::boolean;
            // Any payload other than zero is true, NaN included.
            value.flag = payload != 0;
        } else if (tag == 7) {
            // The payload is ignored, but its word must still be present and has already been
            // skipped.
            value.tag = Value::Tag::null;
        } else {
            // The length of an unknown argument cannot be told, so the walk cannot resume behind
            // it.
            return Step::malformed;
        }
        arguments.push_back(value);
    }
    command.arguments = {argumentStart, q};
    // Moves on only after the whole command was read, so a malformed one leaves position() at its
    // first word.
    at_ = q;
    return Step::command;
}

namespace {

// JSON has no NaN or infinity, so such numbers become null; appendNumber does the same for the
// text form.
JSONValue finiteOrNull(double x) { return std::isfinite(x) ? JSONValue::number(x) : JSONValue::null(); }

JSONValue idObject(const char* key, double id) {
    JSONObject object;
    object.setValue(finiteOrNull(id), key);
    return JSONValue::object(std::move(object));
}

void appendNumber(double x, WidgetCanvasBatch::NumberWriter number, std::string& out) {
    if (std::isfinite(x))
        number(x, out);
    else
        out += "null";
}

}  // namespace

// The value must come from this very batch, since its index and range are looked up in this
// batch's strings and words.
JSONValue WidgetCanvasBatch::object(const Value& value) const {
    switch (value.tag) {
    case Value::Tag::number: return finiteOrNull(value.number);
    case Value::Tag::string:
        assert(value.index >= 0 && static_cast<size_t>(value.index) < strings_.size());
        return JSONValue::string(strings_[static_cast<size_t>(value.index)]);
    case Value::Tag::gradient: return idObject("g", value.number);
    case Value::Tag::path: return idObject("p", value.number);
    case Value::Tag::node: return idObject("n", value.number);
    case Value::Tag::list: {
        assert(value.list.lower <= value.list.upper && value.list.upper <= words_.size());
        JSONValue::Array numbers;
        numbers.reserve(value.list.size());
        for (size_t i = value.list.lower; i < value.list.upper; ++i) numbers.push_back(finiteOrNull(words_[i]));
        return JSONValue::array(std::move(numbers));
    }
    case Value::Tag::boolean: return JSONValue::boolean(value.flag);
    case Value::Tag::null: return JSONValue::null();
    }
    return JSONValue::null();
}

JSONValue WidgetCanvasBatch::commands() const {
    JSONValue::Array result;
    forEach([&](const Command& command, std::span<const Value> arguments) {
        JSONValue::Array entry;
        entry.reserve(arguments.size() + 3);
        entry.push_back(JSONValue::string(std::string(kinds[static_cast<size_t>(command.kind)])));
        // The order is kind, ident, name, arguments, and json() must keep to it too. Kind 3 with
        // ident 7 and name "x" starts ["g",7,"x"; a name of -1 takes no slot, so the arguments
        // move up.
        if (hasIdent(command.kind)) entry.push_back(finiteOrNull(command.ident));
        if (hasName(command.kind) && command.name != -1)
            entry.push_back(JSONValue::string(strings_[static_cast<size_t>(command.name)]));
        for (const Value& value : arguments) entry.push_back(object(value));
        result.push_back(JSONValue::array(std::move(entry)));
        return true;
    });
    return JSONValue::array(std::move(result));
}

std::optional<std::string> WidgetCanvasBatch::json(NumberWriter number) const {
    std::string out;
    out.reserve(words_.size() * 4 + 2);
    out += '[';
    bool first = true;
    bool complete = forEach([&](const Command& command, std::span<const Value> arguments) {
        out += first ? "[" : ",[";
        first = false;
        out += '"';
        // The kind texts are plain letters and need no escaping, unlike the strings from the
        // table.
        out += kinds[static_cast<size_t>(command.kind)];
        out += '"';
        if (hasIdent(command.kind)) {
            out += ',';
            appendNumber(command.ident, number, out);
        }
        if (hasName(command.kind) && command.name != -1) {
            out += ',';
            OpText::appendQuoted(strings_[static_cast<size_t>(command.name)], out);
        }
        for (const Value& value : arguments) {
            out += ',';
            switch (value.tag) {
            case Value::Tag::number: appendNumber(value.number, number, out); break;
            case Value::Tag::string: OpText::appendQuoted(strings_[static_cast<size_t>(value.index)], out); break;
            case Value::Tag::gradient:
            case Value::Tag::path:
            case Value::Tag::node:
                out += value.tag == Value::Tag::gradient ? "{\"g\":" : value.tag == Value::Tag::path ? "{\"p\":" : "{\"n\":";
                appendNumber(value.number, number, out);
                out += '}';
                break;
            case Value::Tag::list:
                out += '[';
                for (size_t i = value.list.lower; i < value.list.upper; ++i) {
                    if (i != value.list.lower) out += ',';
                    appendNumber(words_[i], number, out);
                }
                out += ']';
                break;
            case Value::Tag::boolean: out += value.flag ? "true" : "false"; break;
            case Value::Tag::null: out += "null"; break;
            }
        }
        out += ']';
        return true;
    });
    // The body above always returns true, so false can only mean a malformed stream. An empty
    // batch is complete and gives "[]".
    if (!complete) return std::nullopt;
    out += ']';
    return out;
}

}  // namespace bw
