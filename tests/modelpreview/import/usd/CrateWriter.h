// A small usdc writer for tests and benchmarks: crate 0.8.0 with LZ4-compressed, integer-coded structural
// sections, values written out of line after the bootstrap. It writes what the reader must read, and
// lets a test tamper with the path tree.
#pragma once

#include <lz4.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ByteReader.h"

namespace bw::UsdTest {

// Builds a crate file in one growing buffer. The value methods pad the buffer to eight bytes,
// append their data and return a 64-bit representation, or put a small value inside the
// representation itself; spec() then ties such representations to a path as named fields. Tokens,
// paths, fields and specs meanwhile gather in tables that refer to each other by index. finish()
// writes those tables as sections behind the values, then the table of contents, and lastly
// patches its offset into the header. Values must therefore be written before the spec that uses
// them, and finish() comes last and once, because it moves the buffer out.
class CrateWriter {
public:
    // The 64-bit underlying type matters: a type is shifted left by 48, which would overflow a
    // plain int. The type sits above bit 48, the flags in bits 61 to 63, and the low 48 bits hold
    // a file offset or an inline value. Token index 5 inline is 0x400B000000000005.
    enum Type : std::uint64_t { Int = 3, Float = 8, Double = 9, Token = 11, Asset = 12, Matrix4d = 15, Vec2f = 20,
                                Vec3d = 23, Vec3f = 24, TokenVector = 41, PathListOp = 34, Specifier = 42,
                                TimeSamples = 46, DoubleVector = 48 };
    static constexpr std::uint64_t arrayBit = std::uint64_t{1} << 63, inlineBit = std::uint64_t{1} << 62,
                                   compressedBit = std::uint64_t{1} << 61;
    enum SpecType : std::uint32_t { attribute = 1, prim = 6, pseudoRoot = 7, relationship = 8, variant = 10, variantSet = 11 };

    CrateWriter() {
        // The header is 88 bytes: 8 of magic, 3 of version and 77 zeros. Bytes 16 to 23 lie among
        // those zeros and receive the table of contents' offset in finish(). As 88 is a multiple
        // of eight, the first value needs no padding.
        out_.append(std::string_view("PXR-USDC", 8));
        out_.u8(0);
        out_.u8(8);
        out_.u8(0);
        for (int i = 0; i < 5 + 8 + 64; ++i) out_.u8(0);
        // The empty token takes index 0 for good. encodeTree marks a property by negating its
        // token index, and 0 has no negative, so no property name may ever get it.
        token("");
    }

    // Returns the same index for the same text. try_emplace is given the next free index, which is
    // kept only if the text is new, so tokens_ and tokenOrder_ stay in step.
    std::uint32_t token(const std::string& text) {
        auto [it, inserted] = tokens_.try_emplace(text, static_cast<std::uint32_t>(tokenOrder_.size()));
        if (inserted) tokenOrder_.push_back(text);
        return it->second;
    }

    // Adds a path (and its ancestors) to the path table; "/A/B.prop" names a property.
    std::uint32_t path(const std::string& text) {
        // Paths must be absolute, since the recursion into parents ends at "/". On a fresh writer
        // "/A/B.prop" adds "/" as 0, "/A" as 1, "/A/B" as 2 and itself as 3, so a parent's index
        // is lower than its children's.
        if (auto found = paths_.find(text); found != paths_.end()) return found->second.index;
        Node node;
        if (text != "/") {
            // The dot is searched for only after the last slash, so a dot in an ancestor's name
            // does not make the path a property.
            const auto dot = text.find('.', text.rfind('/'));
            std::string parent;
            if (dot != std::string::npos) {
                parent = text.substr(0, dot);
                node.element = text.substr(dot + 1);
                node.isProperty = true;
            } else {
                const auto slash = text.rfind('/');
                parent = slash == 0 ? "/" : text.substr(0, slash);
                node.element = text.substr(slash + 1);
            }
            path(parent);
            // The element name is registered now because finish() writes the token section before
            // it encodes the tree; a token first met there would be missing from the file.
            token(node.element);
            paths_[parent].children.push_back(text);
        }
        node.index = static_cast<std::uint32_t>(pathOrder_.size());
        pathOrder_.push_back(text);
        paths_[text] = node;
        return node.index;
    }

    // Fields are not shared between specs: each call appends its own run of field indexes and an
    // end mark. A first spec with two fields leaves 0, 1, 0xffffffff and starts at 0, so the next
    // spec starts at 3.
    void spec(const std::string& specPath, SpecType type, const std::vector<std::pair<std::string, std::uint64_t>>& fields) {
        const auto start = static_cast<std::uint32_t>(fieldSets_.size());
        for (const auto& [name, rep] : fields) {
            fieldSets_.push_back(static_cast<std::uint32_t>(fields_.size()));
            fields_.emplace_back(token(name), rep);
        }
        fieldSets_.push_back(0xffffffff);
        specs_.push_back({path(specPath), start, type});
    }

    // Values. Each returns the value's representation for a field.
    std::uint64_t tokenValue(const std::string& text) { return Token << 48 | inlineBit | token(text); }
    std::uint64_t assetValue(const std::string& text) { return Asset << 48 | inlineBit | token(text); }
    // The cast through an unsigned 32-bit type keeps a negative number out of the upper half: -1
    // fills the low 32 bits and leaves the type and flag bits as they are.
    std::uint64_t intValue(std::int32_t v) { return Int << 48 | inlineBit | static_cast<std::uint32_t>(v); }
    std::uint64_t specifierValue(int specifier) { return Specifier << 48 | inlineBit | static_cast<std::uint32_t>(specifier); }
    std::uint64_t doubleValue(double v) {
        const auto at = align();
        out_.f64(v);
        return Double << 48 | at;
    }
    // No count is stored, so the caller must pass exactly as many components as the type has, such
    // as three for Vec3f or sixteen for Matrix4d.
    std::uint64_t tupleValue(Type type, const std::vector<double>& components) {
        const auto at = align();
        for (const double c : components) writeComponent(type, c);
        return type << 48 | at;
    }
    // The stored count is in elements, not components: nine floats with three per element are
    // written as a count of 3 followed by nine numbers. The components must divide evenly, or the
    // count falls short of the data.
    std::uint64_t arrayValue(Type type, const std::vector<double>& components, std::size_t componentsPerElement = 1) {
        const auto at = align();
        out_.u64(components.size() / componentsPerElement);
        for (const double c : components) writeComponent(type, c);
        return arrayBit | type << 48 | at;
    }
    // An int[] in the compressed form (an integer stream, for 16 elements or more).
    std::uint64_t compressedInts(const std::vector<std::int32_t>& values) {
        const auto at = align();
        out_.u64(values.size());
        // Below 16 elements the integers follow the count uncoded, although the representation
        // still carries the compressed bit. The reader has to decide by the count, and this branch
        // lets a test reach that case.
        if (values.size() < 16) {
            for (const auto v : values) out_.i32(v);
        } else {
            integerStream(values);
        }
        return arrayBit | compressedBit | Int << 48 | at;
    }
    // A float[] with the lookup-table code ('t') or as integers ('i').
    std::uint64_t compressedFloats(const std::vector<float>& values, bool lookupTable) {
        const auto at = align();
        out_.u64(values.size());
        if (lookupTable) {
            std::vector<float> table;
            std::vector<std::int32_t> indexes;
            for (const float v : values) {
                // The table holds the distinct values in order of first use: 1, 2, 1 gives the
                // table 1, 2 and the indexes 0, 1, 0. insert returns a fresh iterator, which is
                // needed because growing the vector invalidates the old one.
                auto found = std::find(table.begin(), table.end(), v);
                if (found == table.end()) found = table.insert(table.end(), v);
                indexes.push_back(static_cast<std::int32_t>(found - table.begin()));
            }
            out_.u8('t');
            out_.u32(static_cast<std::uint32_t>(table.size()));
            for (const float v : table) out_.f32(v);
            integerStream(indexes);
        } else {
            out_.u8('i');
            // The conversion to integers cuts off fractions, so this form keeps only whole numbers
            // that fit 32 bits.
            std::vector<std::int32_t> whole(values.begin(), values.end());
            integerStream(whole);
        }
        return arrayBit | compressedBit | Float << 48 | at;
    }
    std::uint64_t tokenVector(const std::vector<std::string>& texts) {
        std::vector<std::uint32_t> indexes;
        for (const auto& t : texts) indexes.push_back(token(t));
        const auto at = align();
        out_.u64(indexes.size());
        for (const auto i : indexes) out_.u32(i);
        return TokenVector << 48 | at;
    }
    // Targets go through path(), so a target that has no spec of its own still gets a place in the
    // path table and the tree.
    std::uint64_t pathListOp(const std::vector<std::string>& targets) {
        std::vector<std::uint32_t> indexes;
        for (const auto& t : targets) indexes.push_back(path(t));
        const auto at = align();
        out_.u8(0x03);  // explicit, with explicit items
        out_.u64(indexes.size());
        for (const auto i : indexes) out_.u32(i);
        return PathListOp << 48 | at;
    }
    // Samples at the given times, each sample's representation given.
    std::uint64_t timeSamples(const std::vector<double>& times, const std::vector<std::uint64_t>& samples) {
        // The times are stored as a separate value and referred to by a representation, just like
        // the samples. The samples' own values must already be in the buffer, and there must be
        // one sample for each time.
        auto at = align();
        out_.u64(times.size());
        for (const double t : times) out_.f64(t);
        const std::uint64_t timesRep = DoubleVector << 48 | at;
        at = align();
        // Both eights are jumps counted from their own position. As the number itself takes eight
        // bytes, the first leads straight to the times' representation and the second straight to
        // the sample count.
        out_.i64(8);
        out_.u64(timesRep);
        out_.i64(8);
        out_.u64(samples.size());
        for (const auto s : samples) out_.u64(s);
        return TimeSamples << 48 | at;
    }

    // The position of the next value (for tests that patch a written value).
    std::size_t position() const { return out_.size(); }

    struct Tamper {
        // Called with the encoded tree before anything of it is written. The node count is taken
        // from the changed indexes, while the path count still comes from the writer's own table.
        std::function<void(std::vector<std::int32_t>& pathIndexes, std::vector<std::int32_t>& elements,
                           std::vector<std::int32_t>& jumps)> paths;
    };

    // The whole crate; sectionStarts receives the six sections' offsets.
    std::vector<std::uint8_t> finish(const Tamper& tamper = {}, std::vector<std::uint64_t>* sectionStarts = nullptr) {
        std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> sections;
        // The recorded size ends at the last byte written; the padding up to the next section
        // belongs to neither.
        const auto section = [&](const char* name, auto&& write) {
            const auto start = align();
            write();
            sections.push_back({name, {start, out_.size() - start}});
        };
        section("TOKENS", [&] {
            std::string text;
            // Each token ends in a zero byte that counts towards the text size: the empty token
            // and "A" together make three bytes.
            for (const auto& t : tokenOrder_) text += t + '\0';
            out_.u64(tokenOrder_.size());
            out_.u64(text.size());
            const auto blob = compress(std::vector<std::uint8_t>(text.begin(), text.end()));
            out_.u64(blob.size());
            out_.append(blob);
        });
        // Token and asset values refer straight to the token table, so nothing here needs a string
        // table and its count is zero.
        section("STRINGS", [&] { out_.u64(0); });
        section("FIELDS", [&] {
            out_.u64(fields_.size());
            std::vector<std::int32_t> tokens;
            std::vector<std::uint8_t> reps;
            for (const auto& [t, rep] : fields_) {
                tokens.push_back(static_cast<std::int32_t>(t));
                // Splitting by shifts gives little-endian bytes whatever the host's byte order.
                for (int b = 0; b < 8; ++b) reps.push_back(static_cast<std::uint8_t>(rep >> (8 * b)));
            }
            integerStream(tokens);
            const auto blob = compress(reps);
            out_.u64(blob.size());
            out_.append(blob);
        });
        section("FIELDSETS", [&] {
            out_.u64(fieldSets_.size());
            integerStream(std::vector<std::int32_t>(fieldSets_.begin(), fieldSets_.end()));
        });
        section("PATHS", [&] {
            std::vector<std::int32_t> indexes, elements, jumps;
            // The root must exist by now, through at least one earlier path() or spec() call. Its
            // lookup of element names adds no token, because path() and the constructor have
            // registered them.
            encodeTree("/", false, indexes, elements, jumps);
            if (tamper.paths) tamper.paths(indexes, elements, jumps);
            out_.u64(pathOrder_.size());
            out_.u64(indexes.size());
            integerStream(indexes);
            integerStream(elements);
            integerStream(jumps);
        });
        section("SPECS", [&] {
            out_.u64(specs_.size());
            std::vector<std::int32_t> p, f, t;
            for (const auto& s : specs_) {
                p.push_back(static_cast<std::int32_t>(s.path));
                f.push_back(static_cast<std::int32_t>(s.fieldSet));
                t.push_back(static_cast<std::int32_t>(s.type));
            }
            integerStream(p);
            integerStream(f);
            integerStream(t);
        });
        const auto toc = align();
        out_.u64(sections.size());
        for (const auto& [name, span] : sections) {
            // Names are padded with zeros to the fixed 16 bytes. The longest here, FIELDSETS,
            // takes nine.
            char raw[16] = {};
            std::memcpy(raw, name.data(), name.size());
            out_.append(std::string_view(raw, 16));
            out_.u64(span.first);
            out_.u64(span.second);
            if (sectionStarts) sectionStarts->push_back(span.first);
        }
        // Only now is the offset known; it replaces the zeros the constructor left at byte 16.
        out_.patch<std::uint64_t>(16, toc);
        return std::move(out_).take();
    }

    // An LZ4 wrapper blob: chunk count 0, then one raw block.
    static std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& raw) {
        // The buffer has LZ4's worst-case size, so data that does not shrink still fits. The extra
        // first byte stays zero and is the chunk count.
        std::vector<std::uint8_t> blob(1 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
        const int size = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(blob.data() + 1),
                                              static_cast<int>(raw.size()), static_cast<int>(blob.size() - 1));
        blob.resize(1 + static_cast<std::size_t>(size));
        return blob;
    }

    // Integer coding with every delta at full width (code 3), then wrapped.
    static std::vector<std::uint8_t> encodeIntegers(const std::vector<std::int32_t>& values) {
        ByteWriter raw;
        // This is the stream's common delta. No value uses it, since code 3 says that a full
        // 32-bit delta follows.
        raw.i32(0);
        // Codes take two bits each, rounded up to whole bytes: five values need two bytes. Unused
        // bits in the last byte are set as well.
        for (std::size_t i = 0; i < (values.size() * 2 + 7) / 8; ++i) raw.u8(0xff);
        std::int32_t previous = 0;
        for (const auto v : values) {
            // Unsigned subtraction wraps, so values at opposite ends of the range do not overflow
            // a signed integer.
            raw.i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(v) - static_cast<std::uint32_t>(previous)));
            previous = v;
        }
        return compress(raw.bytes());
    }

private:
    struct Node {
        std::uint32_t index = 0;
        std::string element;
        bool isProperty = false;
        // Full path texts, used as keys into paths_. The order of adding is the order of siblings
        // in the encoded tree.
        std::vector<std::string> children;
    };
    struct Spec {
        // fieldSet is the position in fieldSets_ where the spec's run begins, not the number of
        // the run.
        std::uint32_t path, fieldSet, type;
    };

    std::uint64_t align() {
        while (out_.size() % 8) out_.u8(0);
        return out_.size();
    }

    void writeComponent(Type type, double c) {
        // Int and the float types are narrowed from double here; other types are written as
        // doubles, which suits Double, Vec3d and Matrix4d.
        if (type == Float || type == Vec2f || type == Vec3f) out_.f32(static_cast<float>(c));
        else if (type == Int) out_.i32(static_cast<std::int32_t>(c));
        else out_.f64(c);
    }

    void integerStream(const std::vector<std::int32_t>& values) {
        const auto blob = encodeIntegers(values);
        // An empty list is written as size 0 with no blob after it.
        out_.u64(values.empty() ? 0 : blob.size());
        if (!values.empty()) out_.append(blob);
    }

    // Pre-order: a node with a child and a later sibling stores the distance to that sibling.
    void encodeTree(const std::string& at, bool hasSibling, std::vector<std::int32_t>& indexes, std::vector<std::int32_t>& elements,
                    std::vector<std::int32_t>& jumps) {
        // The reference stays good through the recursion, because a std::map does not move its
        // nodes.
        const auto& node = paths_[at];
        const auto self = indexes.size();
        indexes.push_back(static_cast<std::int32_t>(node.index));
        const auto element = static_cast<std::int32_t>(token(node.element));
        elements.push_back(node.isProperty ? -element : element);
        jumps.push_back(0);
        const bool hasChild = !node.children.empty();
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            encodeTree(node.children[i], i + 1 < node.children.size(), indexes, elements, jumps);
        }
        // The distance is known only after the whole subtree is written. With "/A", "/A/B" and
        // "/C" the entries are root, A, B, C: A jumps 2 to C, the root has -1 for a child without
        // a sibling, and B and C have -2 for neither. A node with just a sibling stores 0, as that
        // sibling comes next.
        if (hasChild && hasSibling) jumps[self] = static_cast<std::int32_t>(indexes.size() - self);
        else if (hasChild) jumps[self] = -1;
        else if (hasSibling) jumps[self] = 0;
        else jumps[self] = -2;
    }

    ByteWriter out_;
    std::map<std::string, std::uint32_t> tokens_;
    std::vector<std::string> tokenOrder_;
    std::map<std::string, Node> paths_;
    std::vector<std::string> pathOrder_;
    // Pairs of a name's token index and the value's representation.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> fields_;
    std::vector<std::uint32_t> fieldSets_;
    std::vector<Spec> specs_;
};

}  // namespace bw::UsdTest
