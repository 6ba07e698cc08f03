// One USD layer as the readers leave it: the prims and properties a previewer composes, with every value
// already decoded. Both the text and the crate reader produce this; the composer reads only this.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bw::Usd {

// A decoded value. Every numeric type (scalars, tuples, matrices, and arrays of them) is flattened into
// numbers; quaternions are kept as (i, j, k, real). Tokens and strings are texts; asset paths are assets.
struct Value {
    enum class Kind { none, block, number, text, asset };
    Kind kind = Kind::none;
    bool isArray = false;
    std::vector<double> numbers;
    std::vector<std::string> texts;

    bool operator==(const Value&) const = default;
};

enum class Specifier { def, over, classSpec };

struct Property {
    bool isRelationship = false;
    Value value;                     // the default value
    std::optional<Value> firstSample;  // the earliest time sample, when there are any
    std::vector<std::string> targets;  // connection or relationship targets, absolute paths
    std::string interpolation;
    std::int64_t elementSize = 1;
    std::string bindMaterialAs;

    // The default value, else the earliest sample; none when neither holds data.
    const Value* resolved() const {
        const auto holdsData = [](const Value& v) { return v.kind != Value::Kind::none && v.kind != Value::Kind::block; };
        if (holdsData(value)) return &value;
        if (firstSample && holdsData(*firstSample)) return &*firstSample;
        return nullptr;
    }
};

struct VariantSet {
    std::string name;
    std::vector<std::string> variants;  // in the order authored; the first is the default
    bool operator==(const VariantSet&) const = default;
};

// A variant's contents are kept as a prim of their own at "<owner>/{set=variant}", its children below it.
struct Prim {
    Specifier specifier = Specifier::over;
    std::string typeName;
    bool active = true;
    std::vector<std::string> children;  // child prim names, in order
    std::map<std::string, Property> properties;
    std::vector<std::string> references;  // prims of this layer referenced (or named as payloads)
    std::vector<std::string> inherits;    // prims of this layer inherited from
    std::vector<VariantSet> variantSets;
    std::map<std::string, std::string> variantSelections;  // by set name

    bool hasArcs() const { return !references.empty() || !inherits.empty() || !variantSets.empty(); }
};

// The path of a variant's contents.
inline std::string variantPath(const std::string& owner, const std::string& set, const std::string& variant) {
    return (owner == "/" ? std::string() : owner) + "/{" + set + "=" + variant + "}";
}

struct Layer {
    std::string upAxis;
    std::optional<double> metersPerUnit;
    std::string defaultPrim;
    std::vector<std::string> rootPrims;
    std::unordered_map<std::string, Prim> prims;  // by absolute path ("/World/Mesh")
    // What the layer names outside itself and the reader did not follow (sublayers, external references
    // and payloads), one line each, for whoever imports the file to report.
    std::vector<std::string> skipped;
};

// What one file may cost a reader: decoded array elements and decompressed bytes, charged before they
// are allocated.
struct Budget {
    std::uint64_t bytes = std::uint64_t{1} << 30;
    bool charge(std::uint64_t count, std::uint64_t size) {
        if (size != 0 && count > bytes / size) return false;
        bytes -= count * size;
        return true;
    }
};

// A number as a whole 64-bit integer; none when it is not one (not finite, fractional or out of range).
inline std::optional<std::int64_t> wholeNumber(double value) {
    if (!(value >= -9.2e18 && value <= 9.2e18) || value != static_cast<double>(static_cast<std::int64_t>(value))) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// Deepest prim path a reader accepts: deeper nesting is refused rather than walked.
inline constexpr int maxPathDepth = 64;

// The absolute path of a named child of an absolute prim path.
inline std::string childPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

}  // namespace bw::Usd
