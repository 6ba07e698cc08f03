// The binary op stream: document operations as 32-bit words plus one run of UTF-8 string bytes,
// with an intern table of repeated strings that lives across batches. Every byte of a payload is
// controlled by the widget.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "platform/Expected.h"

namespace bw {

class IconExpansion;

struct BinaryOpsPayload {
    std::vector<int32_t> words;
    std::vector<uint8_t> strings;  // every inline string of the batch, back to back
    bool operator==(const BinaryOpsPayload&) const = default;
};

struct BinaryString {
    std::string s;
    int64_t units = 0;  // length in UTF-16 code units
    bool operator==(const BinaryString&) const = default;
};

// One decoder's interned strings. Not locked: its owner decodes on one thread at a time, and only
// a batch that decodes whole changes it.
class BinaryInternTable {
public:
    const std::vector<BinaryString>& strings() const { return strings_; }
    size_t bytes() const { return bytes_; }

    void append(std::vector<BinaryString> strings, bool reset);

private:
    std::vector<BinaryString> strings_;
    size_t bytes_ = 0;
};

struct BinaryOp {
    using AttributeList = std::vector<std::pair<BinaryString, BinaryString>>;

    struct Element {
        int64_t id = 0;
        BinaryString tag;
        bool svg = false;
        AttributeList attributes;
        bool operator==(const Element&) const = default;
    };
    struct Text {
        int64_t id = 0;
        BinaryString data;
        bool operator==(const Text&) const = default;
    };
    struct Comment {
        int64_t id = 0;
        BinaryString data;
        bool operator==(const Comment&) const = default;
    };
    struct Data {
        int64_t id = 0;
        BinaryString data;
        bool operator==(const Data&) const = default;
    };
    struct Attribute {
        int64_t id = 0;
        BinaryString name;
        BinaryString value;
        bool operator==(const Attribute&) const = default;
    };
    struct RemoveAttribute {
        int64_t id = 0;
        BinaryString name;
        bool operator==(const RemoveAttribute&) const = default;
    };
    struct Insert {
        int64_t parent = 0;
        int64_t id = 0;
        int64_t before = 0;  // 0: append
        bool operator==(const Insert&) const = default;
    };
    struct Remove {
        int64_t id = 0;
        bool operator==(const Remove&) const = default;
    };
    struct Style {
        int64_t id = 0;
        BinaryString name;
        BinaryString value;
        bool important = false;
        bool operator==(const Style&) const = default;
    };
    struct Canvas {
        int64_t id = 0;
        int64_t key = 0;  // the key the canvas words were staged under
        bool operator==(const Canvas&) const = default;
    };
    struct Json {
        JSONValue value;
        bool operator==(const Json&) const = default;
    };

    std::variant<Element, Text, Comment, Data, Attribute, RemoveAttribute, Insert, Remove, Style, Canvas, Json> op;

    bool operator==(const BinaryOp&) const = default;
};

namespace BinaryOps {

constexpr int32_t headerWord = 0x42574F31;  // "BWO1"
constexpr size_t maxStringBytes = 0x4000000;
constexpr size_t maxWords = 0x800000;
constexpr int64_t maxOps = 200'000;
constexpr size_t maxInternEntries = 4096;
constexpr size_t maxInternUnits = 256;
constexpr size_t maxInternBytes = 1'048'576;
// Bytes the held ops of one batch may copy from interned entries; as much as the inline strings may hold.
constexpr size_t maxReferencedBytes = maxStringBytes;

struct Failure {
    enum class Case : uint8_t { opcode, header, truncated, string, intern, count, flags, json, canvasKey };
    Case kind = Case::header;
    int32_t opcode = 0;  // the unrecognised opcode word, for Case::opcode

    // The case name; "opcode(13)" for an opcode.
    std::string text() const;
    bool operator==(const Failure&) const = default;
};

struct Result {
    std::vector<BinaryOp> ops;  // empty when the batch overflowed
    bool overflowed = false;     // more than maxOps ops
    int64_t count = 0;
    bool operator==(const Result&) const = default;
};

// Decodes one batch against the caller's intern table, which changes only on success. Strings go
// through `icons` (may be null) when the string bytes mention "icon:".
Expected<Result, Failure> decode(const BinaryOpsPayload& payload, BinaryInternTable& intern, IconExpansion* icons);

// One entry per name with its last value, in JavaScript property order (array indices first).
BinaryOp::AttributeList orderedAttributes(const BinaryOp::AttributeList& attributes);

// One op's JSON object. With placeholders a canvas op names its key ("bin"); without, it carries
// the staged batch's canvas JSON, or null.
std::string writeOp(const BinaryOp& op, const StagedCanvasBatches& canvas, bool placeholders);
void writeOp(const BinaryOp& op, const StagedCanvasBatches& canvas, bool placeholders, std::string& out);
std::string opsJSON(const std::vector<BinaryOp>& ops, const StagedCanvasBatches& canvas, bool placeholders);

}  // namespace BinaryOps

}  // namespace bw
