/*
 * Decodes a binary crate into a Layer in two phases, with the first fault ending the read. The
 * Crate object checks the bootstrap header, then readSections loads six tables into members, in an
 * order where tokens come before the tables that index them. buildLayer then walks the specs,
 * follows each one's run of fields and turns the 64-bit value words into Values through unpack,
 * which seeks back into the value data ahead of the table of contents. One budget is shared by the
 * table and value readers, so small input cannot claim unlimited memory.
 */
#include "modelpreview/import/usd/UsdcReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "modelpreview/import/HalfFloat.h"
#include "modelpreview/import/usd/CrateCoding.h"
#include "platform/ByteReader.h"

namespace bw::Usd {

namespace {

// The fixed header at the front of the file. It is also the lowest offset accepted for the table
// of contents, a section or a value, so none of them can point back into the header.
constexpr std::uint64_t bootstrapSize = 88;
constexpr std::uint64_t maxSections = 64;
// About 4.19 million slots. The path table is allocated from its claimed count before any entry is
// read, so the count has to be capped first.
constexpr std::uint64_t maxPaths = std::uint64_t{1} << 22;
// A compressed array can be tiny whatever it claims, so its count is capped outright.
constexpr std::uint64_t maxCompressedCount = std::uint64_t{1} << 28;
// Ends one run in the flat field set list. It is compared before an entry is used as a field
// index, so it never indexes fields_.
constexpr std::uint32_t terminator = 0xffffffff;
// The low 48 bits of a value word, which hold either a file offset or the value itself.
constexpr std::uint64_t payloadMask = (std::uint64_t{1} << 48) - 1;

// Why the crate is refused; the first fault ends the read.
using Fault = std::string;
template <typename T>
using Result = Expected<T, Fault>;

Unexpected<Fault> corrupt(std::string reason) { return unexpected(std::move(reason)); }
// Moves a failure from a Result of one type to a Result of another. Only the reason is carried
// over, so call it on a failed result and nowhere else.
template <typename T>
Unexpected<Fault> passOn(const Result<T>& failed) { return unexpected(failed.error()); }
Unexpected<Fault> truncated(const char* what) { return corrupt(std::string("truncated ") + what); }

// The numbers are the type codes stored in the file, so entries cannot be reordered or removed.
// Code below also relies on the order: numericLayout computes vector sizes from the distance
// between codes, inlined() gets a matrix side the same way, and array() tests the range from tBool
// to tVec4i.
enum Type : int {
    tBool = 1, tUChar, tInt, tUInt, tInt64, tUInt64, tHalf, tFloat, tDouble, tString, tToken, tAsset,
    tMatrix2d, tMatrix3d, tMatrix4d, tQuatd, tQuatf, tQuath, tVec2d, tVec2f, tVec2h, tVec2i, tVec3d, tVec3f,
    tVec3h, tVec3i, tVec4d, tVec4f, tVec4h, tVec4i, tDictionary, tTokenListOp, tStringListOp, tPathListOp,
    tReferenceListOp, tIntListOp, tInt64ListOp, tUIntListOp, tUInt64ListOp, tPathVector, tTokenVector,
    tSpecifier, tPermission, tVariability, tVariantSelectionMap, tTimeSamples, tPayload, tDoubleVector,
    tLayerOffsetVector, tStringVector, tValueBlock, tValue, tUnregisteredValue, tUnregisteredValueListOp,
    tPayloadListOp, tTimeCode, tPathExpression, tRelocates, tSpline, tAnimationBlock
};
constexpr int lastType = tAnimationBlock;

enum class Scalar { signedInt, unsignedInt, half, single, dbl };

// Describes how one element lies in the file. The byte width of an element is bytes times
// components, so a tVec3f takes 4 * 3 = 12.
struct Layout {
    Scalar scalar = Scalar::dbl;
    int bytes = 8;       // of one component
    int components = 1;
};

// The element layout of a numeric type, or none for the other types.
std::optional<Layout> numericLayout(int type) {
    switch (type) {
        case tBool: case tUChar: return Layout{Scalar::unsignedInt, 1, 1};
        case tInt: return Layout{Scalar::signedInt, 4, 1};
        case tUInt: return Layout{Scalar::unsignedInt, 4, 1};
        case tInt64: return Layout{Scalar::signedInt, 8, 1};
        case tUInt64: return Layout{Scalar::unsignedInt, 8, 1};
        case tHalf: return Layout{Scalar::half, 2, 1};
        case tFloat: return Layout{Scalar::single, 4, 1};
        case tDouble: case tTimeCode: return Layout{Scalar::dbl, 8, 1};
        case tMatrix2d: return Layout{Scalar::dbl, 8, 4};
        case tMatrix3d: return Layout{Scalar::dbl, 8, 9};
        case tMatrix4d: return Layout{Scalar::dbl, 8, 16};
        case tQuatd: return Layout{Scalar::dbl, 8, 4};
        case tQuatf: return Layout{Scalar::single, 4, 4};
        case tQuath: return Layout{Scalar::half, 2, 4};
        // The vector codes repeat in groups of four (d, f, h, i) for sizes 2, 3 and 4, so the
        // distance from the size 2 code of the same scalar, divided by four, gives the extra
        // components. For tVec3f that is 2 + (24 - 20) / 4 = 3.
        case tVec2d: case tVec3d: case tVec4d: return Layout{Scalar::dbl, 8, 2 + (type - tVec2d) / 4};
        case tVec2f: case tVec3f: case tVec4f: return Layout{Scalar::single, 4, 2 + (type - tVec2f) / 4};
        case tVec2h: case tVec3h: case tVec4h: return Layout{Scalar::half, 2, 2 + (type - tVec2h) / 4};
        case tVec2i: case tVec3i: case tVec4i: return Layout{Scalar::signedInt, 4, 2 + (type - tVec2i) / 4};
        default: return std::nullopt;
    }
}

// Widens one stored component to double, the form in which all numbers are kept. The bytes are
// copied with memcpy because file offsets need not be aligned. The caller must have checked that
// layout.bytes bytes are readable at this address.
double component(const std::uint8_t* at, const Layout& layout) {
    switch (layout.scalar) {
        case Scalar::half: {
            std::uint16_t bits;
            std::memcpy(&bits, at, 2);
            return halfToFloat(bits);
        }
        case Scalar::single: {
            float v;
            std::memcpy(&v, at, 4);
            return v;
        }
        case Scalar::dbl: {
            double v;
            std::memcpy(&v, at, 8);
            return v;
        }
        case Scalar::signedInt: {
            if (layout.bytes == 4) {
                std::int32_t v;
                std::memcpy(&v, at, 4);
                return v;
            }
            std::int64_t v;
            std::memcpy(&v, at, 8);
            // 64-bit integers beyond 2^53 are rounded here, since a double cannot hold them all
            // exactly.
            return static_cast<double>(v);
        }
        case Scalar::unsignedInt: {
            // Starting from zero lets one branch serve widths 1, 4 and 8: the copied bytes fill
            // the low end on a little-endian host and the rest stay clear.
            std::uint64_t v = 0;
            std::memcpy(&v, at, static_cast<std::size_t>(layout.bytes));
            return static_cast<double>(v);
        }
    }
    return 0;
}

// A value word taken apart. The payload is the value itself when it is inlined, otherwise an
// offset from the start of the file.
struct Rep {
    bool isArray, isInlined, isCompressed, isArrayEdit;
    int type;
    std::uint64_t payload;
};

// Holds the state of a single read. The tables are appended to and never cleared, so one object
// serves one call of read(). It keeps only a view of the bytes, which must stay alive until read()
// returns.
class Crate {
public:
    explicit Crate(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Result<Layer> read() {
        ByteReader boot(bytes_);
        // The size test comes first and covers the whole header, which is why the reads of the
        // version bytes and the table offset below are dereferenced without a check.
        if (bytes_.size() < bootstrapSize || boot.takeText(8) != "PXR-USDC") return corrupt("not a crate");
        major_ = *boot.u8();
        minor_ = *boot.u8();
        patch_ = *boot.u8();
        if (major_ != 0 || minor_ > 14) return corrupt("unsupported crate version");
        boot.seek(16);
        const auto toc = *boot.i64();
        // The offset is tested as signed before it is cast, so a negative one is refused and does
        // not turn into a huge unsigned number. It must also leave at least one byte after it.
        if (toc < static_cast<std::int64_t>(bootstrapSize) || static_cast<std::uint64_t>(toc) >= bytes_.size()) {
            return corrupt("table of contents out of bounds");
        }
        tocOffset_ = static_cast<std::uint64_t>(toc);
        if (auto sections = readSections(); !sections) return passOn(sections);
        return buildLayer();
    }

private:
    // Compares only minor and patch, because read() has already insisted on major 0. With version
    // 0.4.0, atLeast(4) holds and atLeast(5) does not. The layout of the tables and arrays is
    // chosen by this test.
    bool atLeast(int minor, int patch = 0) const { return minor_ > minor || (minor_ == minor && patch_ >= patch); }

    // Locates the six sections by name, then loads them in dependency order. Sections with other
    // names are skipped, while a repeated, missing, overlapping or out-of-bounds one among the six
    // refuses the file.
    Result<void> readSections() {
        ByteReader toc(bytes_);
        toc.seek(tocOffset_);
        const auto count = toc.u64();
        if (!count) return truncated("table of contents");
        if (*count > maxSections) return corrupt("too many sections");
        // The position of a name here is the section's index in sections and sectionStart_, so
        // PATHS is 4, which readPaths uses directly.
        static const char* names[] = {"TOKENS", "STRINGS", "FIELDS", "FIELDSETS", "PATHS", "SPECS"};
        std::optional<ByteReader> sections[6];
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (std::uint64_t i = 0; i < *count; ++i) {
            const auto rawName = toc.take(16);
            const auto startField = toc.i64(), sizeField = toc.i64();
            if (!rawName || !startField || !sizeField) return truncated("section record");
            const auto start = *startField, size = *sizeField;
            // A name may fill all 16 bytes with no closing zero, so the length search is bounded
            // at 16.
            const std::string name(reinterpret_cast<const char*>(rawName->data()),
                                   strnlen(reinterpret_cast<const char*>(rawName->data()), 16));
            const auto known = std::find_if(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
            if (known == std::end(names)) continue;
            const auto index = known - std::begin(names);
            if (sections[index]) return corrupt("repeated section");
            // A start past the end makes the subtraction wrap round and can let the size test
            // pass. The last condition catches that case, so all the tests are needed together.
            if (start < static_cast<std::int64_t>(bootstrapSize) || size < 0 ||
                static_cast<std::uint64_t>(size) > bytes_.size() - static_cast<std::uint64_t>(start) ||
                static_cast<std::uint64_t>(start) > bytes_.size()) {
                return corrupt("section out of bounds");
            }
            const auto begin = static_cast<std::uint64_t>(start), end = begin + static_cast<std::uint64_t>(size);
            for (const auto& [b, e] : spans) {
                // Ranges are half-open, so sections may touch: 88 to 100 and 100 to 120 do not
                // overlap, because 100 < 100 is false.
                if (begin < e && b < end) return corrupt("overlapping sections");
            }
            spans.emplace_back(begin, end);
            sectionStart_[index] = begin;
            sections[index] = ByteReader(bytes_.subspan(begin, static_cast<std::size_t>(size)));
        }
        for (const auto& section : sections) {
            if (!section) return corrupt("missing section");
        }
        // The order matters. Strings, fields and paths are checked against the tokens, and field
        // sets against the fields, so each table must be complete before the next one relies on
        // it. Specs are only stored here, and buildLayer checks their indexes.
        if (auto r = readTokens(*sections[0]); !r) return r;
        if (auto r = readStrings(*sections[1]); !r) return r;
        if (auto r = readFields(*sections[2]); !r) return r;
        if (auto r = readFieldSets(*sections[3]); !r) return r;
        if (auto r = readPaths(*sections[4]); !r) return r;
        return readSpecs(*sections[5]);
    }

    // Reads one compressed integer stream: a 64-bit byte length, then the compressed data, which
    // is decompressed and decoded into count values of width bytes. The reader is left just after
    // the stream, so consecutive streams are read by consecutive calls. Values come back as 64-bit
    // words, and callers that need a sign cast them down first.
    Result<std::vector<std::uint64_t>> integers(ByteReader& reader, std::uint64_t count, int width) {
        const auto compressedLength = reader.u64();
        if (!compressedLength) return truncated("integer stream");
        if (count == 0) {
            // An empty stream still has a length prefix and perhaps bytes. They are skipped so
            // that the next stream starts at the right place.
            if (!reader.skip(*compressedLength)) return truncated("integer stream");
            return std::vector<std::uint64_t>();
        }
        const auto size = CrateCoding::encodedIntegersSize(count, width);
        // The longest plausible compressed length follows from the count, so an inflated length is
        // refused before anything is taken or allocated.
        if (!size || *compressedLength > CrateCoding::compressedBound(*size)) return corrupt("integer stream too long");
        const auto blob = reader.take(*compressedLength);
        if (!blob) return truncated("integer stream");
        if (!budget_.charge(count, 8)) return corrupt("over the memory budget");
        const auto encoded = CrateCoding::decompress(*blob, *size, false, budget_);
        if (!encoded) return corrupt("bad compressed integers");
        auto values = CrateCoding::decodeIntegers(*encoded, count, width);
        if (!values) return corrupt("bad integer coding");
        return std::move(*values);
    }

    // Reads an element count and proves that many elements fit in what is left, so callers can
    // dereference their element reads unchecked. It divides instead of multiplying to avoid
    // overflow: with 20 bytes left and 8-byte elements, the limit is 20 / 8 = 2.
    Result<std::uint64_t> count(ByteReader& reader, std::uint64_t elementBytes, const char* what) {
        const auto n = reader.u64();
        if (!n) return truncated(what);
        if (elementBytes && *n > reader.remaining() / elementBytes) return corrupt(std::string(what) + " count past the end");
        return *n;
    }

    // Splits one block of zero-terminated text into tokens_. Index order is text order, and empty
    // tokens are kept because they still take up an index.
    Result<void> readTokens(ByteReader reader) {
        const auto count = reader.u64();
        if (!count) return truncated("tokens");
        const auto n = *count;
        // Declared outside the branch because text is only a view: in newer crates it points into
        // this buffer, in older ones into the file bytes.
        std::vector<std::uint8_t> decoded;
        std::span<const std::uint8_t> text;
        if (atLeast(4)) {
            const auto size = reader.u64(), compressed = reader.u64();
            if (!size || !compressed) return truncated("tokens");
            const auto blob = reader.take(*compressed);
            if (!blob) return truncated("tokens");
            if (*size > 0) {
                auto out = CrateCoding::decompress(*blob, *size, true, budget_);
                if (!out) return corrupt("bad compressed tokens");
                decoded = std::move(*out);
            }
            text = decoded;
        } else {
            const auto size = reader.u64();
            const auto plain = size ? reader.take(*size) : std::nullopt;
            if (!plain) return truncated("tokens");
            text = *plain;
        }
        // Each token takes at least its closing zero, so n cannot exceed the byte count. The last
        // byte must be zero, or the splitting loop would silently drop a tail. Zero tokens are
        // valid only with no text.
        if (n > text.size() || (n > 0 && text.back() != 0) || (n == 0 && !text.empty())) return corrupt("bad token text");
        if (!budget_.charge(text.size() + n, 40)) return corrupt("over the memory budget");
        tokens_.reserve(n);
        std::size_t start = 0;
        // Cuts at each zero byte. The six bytes a, 0, 0, b, c, 0 give "a", "" and "bc", so n must
        // be 3.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != 0) continue;
            tokens_.emplace_back(reinterpret_cast<const char*>(text.data() + start), i - start);
            start = i + 1;
        }
        if (tokens_.size() != n) return corrupt("token count disagrees");
        return {};
    }

    // A string is stored as the index of a token, so looking one up takes two steps: string 2
    // might give strings_[2] = 7, and then tokens_[7]. The token index is checked here, which lets
    // string() check only its own index.
    Result<void> readStrings(ByteReader reader) {
        const auto n = count(reader, 4, "strings");
        if (!n) return passOn(n);
        strings_.reserve(*n);
        for (std::uint64_t i = 0; i < *n; ++i) {
            const auto token = *reader.u32();
            if (token >= tokens_.size()) return corrupt("string names no token");
            strings_.push_back(token);
        }
        return {};
    }

    // Loads pairs of a name token and a value word. Newer crates store all tokens in one
    // compressed stream and all words in another, older ones store 16-byte records. The value
    // words stay undecoded until buildLayer needs them.
    Result<void> readFields(ByteReader reader) {
        if (atLeast(4)) {
            const auto count = reader.u64();
            if (!count) return truncated("fields");
            const auto n = *count;
            // The cap also keeps n * 8 below from overflowing, as it can reach at most 2^31.
            if (n > maxCompressedCount || !budget_.charge(n, 16)) return corrupt("too many fields");
            const auto tokens = integers(reader, n, 4);
            if (!tokens) return passOn(tokens);
            const auto repsLength = reader.u64();
            const auto blob = repsLength ? reader.take(*repsLength) : std::nullopt;
            if (!blob) return truncated("fields");
            std::vector<std::uint8_t> reps;
            if (n > 0) {
                auto out = CrateCoding::decompress(*blob, n * 8, true, budget_);
                if (!out) return corrupt("bad compressed fields");
                reps = std::move(*out);
            }
            for (std::uint64_t i = 0; i < n; ++i) {
                std::uint64_t rep;
                std::memcpy(&rep, reps.data() + i * 8, 8);
                fields_.push_back({(*tokens)[i], rep});
            }
        } else {
            const auto n = count(reader, 16, "fields");
            if (!n) return passOn(n);
            // An old record is four skipped bytes, a 32-bit token and a 64-bit value word, 16
            // bytes in all. count() has already shown that the records fit.
            for (std::uint64_t i = 0; i < *n; ++i) {
                reader.skip(4);
                const auto token = *reader.u32();
                fields_.push_back({token, *reader.u64()});
            }
        }
        for (const auto& field : fields_) {
            if (field.token >= tokens_.size()) return corrupt("field names no token");
        }
        return {};
    }

    // Loads a flat list in which runs of field indexes are each closed by the terminator. A spec
    // names the start of its run.
    Result<void> readFieldSets(ByteReader reader) {
        if (atLeast(4)) {
            const auto n = reader.u64();
            if (!n) return truncated("field sets");
            if (*n > maxCompressedCount) return corrupt("too many field sets");
            const auto values = integers(reader, *n, 4);
            if (!values) return passOn(values);
            for (const auto value : *values) fieldSets_.push_back(static_cast<std::uint32_t>(value));
        } else {
            const auto n = count(reader, 4, "field sets");
            if (!n) return passOn(n);
            for (std::uint64_t i = 0; i < *n; ++i) fieldSets_.push_back(*reader.u32());
        }
        for (const auto index : fieldSets_) {
            if (index != terminator && index >= fields_.size()) return corrupt("field set names no field");
        }
        // buildLayer walks a run until it meets the terminator, with no bounds check, so this
        // guarantee is what stops it at the end of the list.
        if (!fieldSets_.empty() && fieldSets_.back() != terminator) return corrupt("unterminated field set");
        return {};
    }

    static bool identifierByte(std::uint8_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
    }

    // Decides whether a token may become part of a path. Other methods find the parts of a path
    // again by searching for '/', '.' and "/{", so an element containing a stray separator would
    // be split in the wrong place.
    static bool validElement(const std::string& element, bool isProperty) {
        if (element.empty()) return false;
        // A variant element such as "{look=red}" is not held to identifier rules, but it must be
        // closed and contain no path separators.
        if (!isProperty && element.front() == '{') {
            return element.back() == '}' && element.find_first_of("/.<>[]", 0) == std::string::npos;
        }
        if (element.front() >= '0' && element.front() <= '9') return false;
        // Starts true so that a leading colon fails. Property names may have colons between
        // non-empty parts: "primvars:st" passes, while ":st", "a::b" and "st:" are refused.
        bool afterColon = true;
        for (const unsigned char c : element) {
            if (c == ':' && isProperty && !afterColon) {
                afterColon = true;
                continue;
            }
            if (!identifierByte(c)) return false;
            afterColon = false;
        }
        return !afterColon;
    }

    // Fills one slot of the path table from a parent path and an element.
    Result<std::string> place(std::uint64_t slot, const std::string& parent, std::int64_t token, bool isProperty, bool isRoot) {
        // A slot may be filled once, and an empty string marks a free one. The root ignores its
        // token and becomes "/". A non-root entry needs a parent that is not empty and not itself
        // a property, which a '.' in it reveals. For example, parent "/World" with property token
        // "points" gives "/World.points".
        if (slot >= paths_.size() || !paths_[slot].empty()) return corrupt("path slot out of range or used twice");
        std::string path(1, '/');
        if (!isRoot) {
            if (token < 0 || static_cast<std::uint64_t>(token) >= tokens_.size()) return corrupt("path names no token");
            const auto& element = tokens_[static_cast<std::size_t>(token)];
            if (!validElement(element, isProperty) || parent.empty() || parent.find('.') != std::string::npos) {
                return corrupt("bad path element");
            }
            path = isProperty ? parent + "." + element : childPath(parent, element);
        }
        if (!budget_.charge(path.size() + 32, 1)) return corrupt("over the memory budget");
        paths_[slot] = path;
        return path;
    }

    // Rebuilds full paths from a tree stored in pre-order. Both layouts use the same walk: follow
    // first children and adjacent siblings in the inner loop, and push a sibling that lies further
    // ahead on the stack together with its parent and depth. An explicit stack means that a deep
    // tree cannot exhaust the call stack. Slots that the tree does not fill stay empty, and path()
    // refuses them.
    Result<void> readPaths(ByteReader reader) {
        const auto pathCount = reader.u64();
        if (!pathCount) return truncated("paths");
        const auto numPaths = *pathCount;
        if (numPaths > maxPaths || !budget_.charge(numPaths, 40)) return corrupt("too many paths");
        paths_.assign(numPaths, std::string());
        struct Pending {
            std::uint64_t at;
            std::string parent;
            int depth;
        };
        std::vector<Pending> stack;
        if (atLeast(4)) {
            const auto encoded = reader.u64();
            if (!encoded) return truncated("paths");
            const auto n = *encoded;
            if (n > numPaths) return corrupt("more encoded paths than slots");
            auto indexStream = integers(reader, n, 4);
            if (!indexStream) return passOn(indexStream);
            auto elementStream = integers(reader, n, 4);
            if (!elementStream) return passOn(elementStream);
            auto jumpStream = integers(reader, n, 4);
            if (!jumpStream) return passOn(jumpStream);
            const auto& indexes = *indexStream;
            const auto& elements = *elementStream;
            const auto& jumps = *jumpStream;
            if (n == 0) return {};
            // Marks the entries already placed. Jumps from different entries may name the same
            // target, and without this a subtree could be walked again.
            std::vector<bool> visited(n);
            stack.push_back({0, std::string(), 0});
            while (!stack.empty()) {
                auto [i, parent, depth] = std::move(stack.back());
                stack.pop_back();
                while (true) {
                    if (visited[i]) return corrupt("path entry visited twice");
                    visited[i] = true;
                    const auto element = static_cast<std::int32_t>(elements[i]);
                    // The sign of the element tells a property from a prim, and its magnitude is
                    // the token index: -7 is the property named by token 7. The value is widened
                    // before negation so that the lowest 32-bit number does not overflow.
                    const bool isProperty = element < 0;
                    const std::int64_t token = isProperty ? -static_cast<std::int64_t>(element) : element;
                    const auto path = place(indexes[i], parent, token, isProperty, i == 0);
                    if (!path) return passOn(path);
                    const auto jump = static_cast<std::int32_t>(jumps[i]);
                    if (jump < -2) return corrupt("bad path jump");
                    // A jump of -2 is a leaf, -1 has only a child, 0 has only a sibling, and a
                    // positive one has both. Take "/", "/A", "/A/C", "/B" with jumps -1, 2, -2,
                    // -2: at entry 1 the child is entry 2 and the sibling is 1 + 2 = 3, which
                    // waits on the stack until "/A/C" ends its branch.
                    const bool hasChild = jump == -1 || jump > 0, hasSibling = jump >= 0;
                    if (i == 0 && hasSibling) return corrupt("the root has a sibling");
                    if (hasChild && hasSibling) {
                        const auto sibling = i + static_cast<std::uint64_t>(jump);
                        // Entry i + 1 is the first child, so a sibling must lie beyond it.
                        if (sibling <= i + 1 || sibling >= n) return corrupt("sibling out of range");
                        stack.push_back({sibling, parent, depth});
                    }
                    if (!hasChild && !hasSibling) break;
                    if (i + 1 >= n) return corrupt("path tree runs past its entries");
                    if (hasChild) {
                        // Only going down to a child increases the depth. A sibling keeps the
                        // parent and depth it was found with.
                        if (++depth > maxPathDepth) return corrupt("path too deep");
                        parent = *path;
                    }
                    ++i;
                }
            }
        } else {
            // A pre-order tree of headers; a sibling offset is absolute and must lie ahead.
            const std::uint64_t base = sectionStart_[4];
            // A header is two 32-bit words, one byte of flags and three skipped bytes, 12 in all.
            // Minor version 0 puts four more skipped bytes in front.
            const std::uint64_t headerBytes = minor_ == 0 ? 16 : 12;
            stack.push_back({reader.offset(), std::string(), 0});
            bool first = true;
            while (!stack.empty()) {
                auto [at, parent, depth] = std::move(stack.back());
                stack.pop_back();
                while (true) {
                    if (!reader.seek(at) || reader.remaining() < headerBytes) return truncated("path header");
                    if (minor_ == 0) reader.skip(4);
                    const auto slot = *reader.u32(), token = *reader.u32();
                    // Bit 0 marks a child, bit 1 a sibling and bit 2 a property.
                    const auto bits = *reader.u8();
                    reader.skip(3);
                    const auto path = place(slot, parent, token, (bits & 0x04) != 0, first);
                    if (!path) return passOn(path);
                    first = false;
                    const bool hasChild = bits & 0x01, hasSibling = bits & 0x02;
                    if (hasChild && hasSibling) {
                        const auto sibling = reader.i64();
                        if (!sibling) return truncated("path header");
                        // The stored offset counts from the start of the file, while the reader
                        // counts from the start of the section, so base converts between them:
                        // with base 1000, an offset of 1060 is position 60. Requiring it to lie
                        // ahead rules out loops back to earlier headers.
                        if (*sibling < 0 || static_cast<std::uint64_t>(*sibling) < base + reader.offset()) {
                            return corrupt("sibling offset not ahead");
                        }
                        stack.push_back({static_cast<std::uint64_t>(*sibling) - base, parent, depth});
                    }
                    if (!hasChild && !hasSibling) break;
                    if (hasChild) {
                        if (++depth > maxPathDepth) return corrupt("path too deep");
                        parent = *path;
                    }
                    at = reader.offset();
                }
            }
        }
        return {};
    }

    // Loads triples of path, field set and spec type, from three parallel streams in newer crates
    // and from fixed records in older ones. The indexes are stored as read and checked in
    // buildLayer.
    Result<void> readSpecs(ByteReader reader) {
        if (atLeast(4)) {
            const auto count = reader.u64();
            if (!count) return truncated("specs");
            const auto n = *count;
            if (n > maxCompressedCount || !budget_.charge(n, 12)) return corrupt("too many specs");
            const auto paths = integers(reader, n, 4);
            if (!paths) return passOn(paths);
            const auto sets = integers(reader, n, 4);
            if (!sets) return passOn(sets);
            const auto types = integers(reader, n, 4);
            if (!types) return passOn(types);
            for (std::uint64_t i = 0; i < n; ++i) {
                specs_.push_back({static_cast<std::uint32_t>((*paths)[i]), static_cast<std::uint32_t>((*sets)[i]),
                                  static_cast<std::uint32_t>((*types)[i])});
            }
        } else {
            const bool padded = minor_ == 0;
            const auto n = count(reader, padded ? 16 : 12, "specs");
            if (!n) return passOn(n);
            for (std::uint64_t i = 0; i < *n; ++i) {
                if (padded) reader.skip(4);
                const auto path = *reader.u32(), set = *reader.u32(), type = *reader.u32();
                specs_.push_back({path, set, type});
            }
        }
        return {};
    }

    // Splits a value word: bit 63 array, 62 inlined, 61 compressed, 60 array edit, 56 to 59
    // reserved, 48 to 55 type, and the rest payload. The word 0x400B000000000005 is an inlined
    // type 11, tToken, with payload 5, and so means tokens_[5]. The type is not range-checked
    // here, which is left to unpack.
    Result<Rep> decodeRep(std::uint64_t raw) const {
        Rep rep{((raw >> 63) & 1) != 0, ((raw >> 62) & 1) != 0, ((raw >> 61) & 1) != 0, ((raw >> 60) & 1) != 0,
                static_cast<int>((raw >> 48) & 0xff), raw & payloadMask};
        if ((raw >> 56) & 0xf) return corrupt("reserved value bits set");
        if (rep.isArrayEdit && !atLeast(14)) return corrupt("array edit in an older crate");
        if (rep.isCompressed && !rep.isArray) return corrupt("compressed scalar");
        return rep;
    }

    Result<const std::string*> token(std::uint64_t index) const {
        if (index >= tokens_.size()) return corrupt("token index out of range");
        return &tokens_[index];
    }
    // Resolves a string through its token. The pointers returned by these lookups point into the
    // tables, so they stay valid only as long as the Crate does.
    Result<const std::string*> string(std::uint64_t index) const {
        if (index >= strings_.size()) return corrupt("string index out of range");
        return &tokens_[strings_[index]];
    }
    // An empty slot is one that no tree entry filled, so it is refused just like an index past the
    // end.
    Result<const std::string*> path(std::uint64_t index) const {
        if (index >= paths_.size() || paths_[index].empty()) return corrupt("path index out of range");
        return &paths_[index];
    }
    // A token, string or path index, by the list's item type.
    Result<const std::string*> item(int type, std::uint64_t index) const {
        return type == tToken ? token(index) : type == tString ? string(index) : path(index);
    }

    // A reader at a value's payload offset: inside the value data, ahead of the table of contents.
    Result<ByteReader> at(std::uint64_t offset) const {
        if (offset < bootstrapSize || offset >= tocOffset_) return corrupt("value offset out of bounds");
        ByteReader reader(bytes_.subspan(0, tocOffset_));
        reader.seek(offset);
        return reader;
    }

    Value numbersValue(std::vector<double> numbers, bool isArray) {
        Value value;
        value.kind = Value::Kind::number;
        value.isArray = isArray;
        value.numbers = std::move(numbers);
        return value;
    }
    Value textsValue(std::vector<std::string> texts, bool isArray, Value::Kind kind = Value::Kind::text) {
        Value value;
        value.kind = kind;
        value.isArray = isArray;
        value.texts = std::move(texts);
        return value;
    }

    // Reads n uncompressed elements into one flat list of n * components doubles, so two tVec3f
    // elements give six numbers. The length is checked by division before anything is multiplied,
    // and the memory is charged before it is reserved.
    Result<std::vector<double>> plainElements(ByteReader& reader, std::uint64_t n, const Layout& layout) {
        const auto width = static_cast<std::uint64_t>(layout.bytes) * static_cast<std::uint64_t>(layout.components);
        if (n > reader.remaining() / width) return corrupt("array past the end");
        if (!budget_.charge(n * static_cast<std::uint64_t>(layout.components), 8)) return corrupt("over the memory budget");
        const auto raw = *reader.take(n * width);
        std::vector<double> out;
        out.reserve(n * static_cast<std::uint64_t>(layout.components));
        for (std::uint64_t i = 0; i < n * static_cast<std::uint64_t>(layout.components); ++i) {
            out.push_back(component(raw.data() + i * static_cast<std::uint64_t>(layout.bytes), layout));
        }
        return out;
    }

    Result<Value> numbers(ByteReader& reader, std::uint64_t n, const Layout& layout, bool isArray) {
        auto elements = plainElements(reader, n, layout);
        if (!elements) return passOn(elements);
        return numbersValue(std::move(*elements), isArray);
    }

    // Reads an array value. Text arrays are lists of 32-bit indexes, and numeric arrays are plain
    // elements or one of the compressed forms. The version decides the width of the count and
    // which compressed forms are allowed.
    Result<Value> array(const Rep& rep) {
        if (!(rep.type >= tBool && rep.type <= tVec4i) && rep.type != tTimeCode && rep.type != tPathExpression) {
            return corrupt("array of a scalar-only type");
        }
        if (rep.type == tPathExpression) return Value();
        // Offset 0 stands for an empty array, with nothing stored elsewhere. It has to be handled
        // before at(), which would refuse it, and the result still carries the right kind.
        if (rep.payload == 0) {
            Value empty = rep.type == tString || rep.type == tToken || rep.type == tAsset ? textsValue({}, true) : numbersValue({}, true);
            if (rep.type == tAsset) empty.kind = Value::Kind::asset;
            return empty;
        }
        auto located = at(rep.payload);
        if (!located) return passOn(located);
        auto& reader = *located;
        std::optional<std::uint64_t> count;
        // Before 0.5 a 32-bit word precedes a 32-bit count. From 0.5 the word is gone, and from
        // 0.7 the count has 64 bits.
        if (!atLeast(5)) {
            reader.skip(4);
            count = reader.u32();
        } else if (!atLeast(7)) {
            count = reader.u32();
        } else {
            count = reader.u64();
        }
        if (!count) return truncated("array");
        const auto n = *count;
        if (rep.type == tString || rep.type == tToken || rep.type == tAsset) {
            if (rep.isCompressed) return corrupt("compressed text array");
            if (n > reader.remaining() / 4 || !budget_.charge(n, 40)) return corrupt("array past the end");
            std::vector<std::string> texts;
            texts.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i) {
                // Asset arrays hold string indexes, unlike a single inlined asset, which holds a
                // token index.
                const auto text = rep.type == tToken ? token(*reader.u32()) : string(*reader.u32());
                if (!text) return passOn(text);
                texts.push_back(**text);
            }
            return textsValue(std::move(texts), true, rep.type == tAsset ? Value::Kind::asset : Value::Kind::text);
        }
        const auto layout = *numericLayout(rep.type);
        // Arrays under 16 elements are read as plain even with the compressed flag set. Twelve
        // flagged floats are therefore 48 ordinary bytes.
        if (!rep.isCompressed || n < 16) return numbers(reader, n, layout, true);
        if (layout.components != 1 || rep.type == tBool || rep.type == tUChar) return corrupt("compressed array of this type");
        if (n > maxCompressedCount || !budget_.charge(n, 8)) return corrupt("compressed array too large");
        std::vector<double> out;
        out.reserve(n);
        if (layout.scalar == Scalar::signedInt || layout.scalar == Scalar::unsignedInt) {
            if (!atLeast(5)) return corrupt("compressed integers in an older crate");
            const auto values = integers(reader, n, layout.bytes);
            if (!values) return passOn(values);
            for (const auto v : *values) {
                // The decoded words are unsigned, so signed types are narrowed first to get their
                // sign back: as a 4-byte signed value, 0xffffffff becomes -1, while an unsigned
                // one stays 4294967295.
                if (layout.scalar == Scalar::unsignedInt) out.push_back(static_cast<double>(v));
                else if (layout.bytes == 4) out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
                else out.push_back(static_cast<double>(static_cast<std::int64_t>(v)));
            }
            return numbersValue(std::move(out), true);
        }
        if (!atLeast(6)) return corrupt("compressed floats in an older crate");
        const auto code = reader.u8();
        if (!code) return truncated("array");
        // Floating-point arrays have two compressed forms. With 'i' every value is a whole number
        // and is stored as a 32-bit integer. With 't' a table of distinct values comes first, then
        // an index per element: table {0.5, 1.0} with indexes 1, 0, 1 gives 1.0, 0.5, 1.0.
        if (*code == 'i') {
            const auto values = integers(reader, n, 4);
            if (!values) return passOn(values);
            for (const auto v : *values) out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        } else if (*code == 't') {
            const auto lutSize = reader.u32();
            if (!lutSize) return truncated("lookup table");
            const auto table = plainElements(reader, *lutSize, layout);
            if (!table) return passOn(table);
            const auto values = integers(reader, n, 4);
            if (!values) return passOn(values);
            for (const auto v : *values) {
                // The index comes from the file, so it is checked against the table before use.
                if (v >= table->size()) return corrupt("lookup index out of range");
                out.push_back((*table)[v]);
            }
        } else {
            return corrupt("unknown float array code");
        }
        return numbersValue(std::move(out), true);
    }

    // Reads a 64-bit count and that many 32-bit indexes, copying each resolved text. One bad index
    // fails the whole list. The reader ends just past the list, which listOp relies on to read its
    // lists back to back.
    Result<std::vector<std::string>> indexList(ByteReader& reader, int type) {
        const auto n = count(reader, 4, "list");
        if (!n) return passOn(n);
        if (!budget_.charge(*n, 40)) return corrupt("over the memory budget");
        std::vector<std::string> out;
        out.reserve(*n);
        for (std::uint64_t i = 0; i < *n; ++i) {
            const auto text = item(type, *reader.u32());
            if (!text) return passOn(text);
            out.push_back(**text);
        }
        return out;
    }

    Result<Value> textList(std::uint64_t offset, int type) {
        auto reader = at(offset);
        if (!reader) return passOn(reader);
        auto list = indexList(*reader, type);
        if (!list) return passOn(list);
        return textsValue(std::move(*list), true);
    }

    // prepended + added + appended minus deleted, or the explicit items.
    Result<Value> listOp(std::uint64_t offset, int itemType) {
        auto located = at(offset);
        if (!located) return passOn(located);
        auto& reader = *located;
        const auto header = reader.u8();
        if (!header) return truncated("list op");
        std::vector<std::string> explicitItems, added, prepended, appended, deleted;
        // This is the order in which the lists are stored, not the order of their bits. Changing
        // it would assign items to the wrong list.
        for (const auto& [bit, list] : {std::pair{0x02, &explicitItems}, {0x04, &added}, {0x20, &prepended},
                                        {0x40, &appended}, {0x08, &deleted}}) {
            if (!(*header & bit)) continue;
            auto items = indexList(reader, itemType);
            if (!items) return passOn(items);
            *list = std::move(*items);
        }
        // Bit 0 makes the value explicit, so the other lists are ignored, even though they were
        // read and checked.
        if (*header & 0x01) return textsValue(std::move(explicitItems), true);
        std::vector<std::string> out = std::move(prepended);
        out.insert(out.end(), added.begin(), added.end());
        out.insert(out.end(), appended.begin(), appended.end());
        const std::set<std::string> removed(deleted.begin(), deleted.end());
        std::erase_if(out, [&](const std::string& item) { return removed.contains(item); });
        return textsValue(std::move(out), true);
    }

    // Decodes a value held in the low 32 bits of the payload. Wider types are stored in a narrower
    // form: 64-bit integers as 32-bit ones, and doubles and time codes as floats.
    Result<Value> inlined(const Rep& rep) {
        const auto bits = static_cast<std::uint32_t>(rep.payload);
        std::uint8_t raw[4];
        std::memcpy(raw, &bits, 4);
        switch (rep.type) {
            case tBool: case tUChar: return numbersValue({static_cast<double>(bits & 0xff)}, false);
            case tInt: return numbersValue({static_cast<double>(static_cast<std::int32_t>(bits))}, false);
            case tUInt: case tSpecifier: case tPermission: case tVariability: return numbersValue({static_cast<double>(bits)}, false);
            case tInt64: return numbersValue({static_cast<double>(static_cast<std::int32_t>(bits))}, false);
            case tUInt64: return numbersValue({static_cast<double>(bits)}, false);
            case tHalf: return numbersValue({halfToFloat(static_cast<std::uint16_t>(bits))}, false);
            case tFloat: case tDouble: case tTimeCode: {
                float v;
                std::memcpy(&v, &bits, 4);
                return numbersValue({v}, false);
            }
            case tVec2h: return numbersValue({halfToFloat(static_cast<std::uint16_t>(bits)), halfToFloat(static_cast<std::uint16_t>(bits >> 16))}, false);
            case tToken: case tString: case tAsset: {
                // An inlined asset is a token index, so only tString goes through the string
                // table.
                const auto text = rep.type == tString ? string(bits) : token(bits);
                if (!text) return passOn(text);
                return textsValue({**text}, false, rep.type == tAsset ? Value::Kind::asset : Value::Kind::text);
            }
            case tValueBlock: {
                Value block;
                block.kind = Value::Kind::block;
                return block;
            }
            default: break;
        }
        if (const auto layout = numericLayout(rep.type)) {
            // Other numeric types are inlined as one signed byte per component, and matrices as
            // their diagonal alone with zeros elsewhere. Bytes 0, 1, 255 in a tVec3f give (0, 1,
            // -1). A tMatrix4d with four bytes of 1 sets positions 0, 5, 10 and 15, the identity.
            const bool isMatrix = rep.type >= tMatrix2d && rep.type <= tMatrix4d;
            std::vector<double> out(static_cast<std::size_t>(layout->components), 0.0);
            if (isMatrix) {
                const int side = rep.type - tMatrix2d + 2;
                for (int k = 0; k < side; ++k) out[static_cast<std::size_t>(k * side + k)] = static_cast<std::int8_t>(raw[k]);
            } else {
                for (int k = 0; k < layout->components && k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(raw[k]);
            }
            return numbersValue(std::move(out), false);
        }
        return Value();  // an empty dictionary and the like: nothing a previewer reads
    }

    // The payload of these types is read as the value whether or not the inlined flag is set.
    // Treating it as an offset would send a small token index to at(), which would refuse it.
    static bool alwaysInlined(int type) {
        switch (type) {
            case tBool: case tUChar: case tInt: case tUInt: case tHalf: case tFloat: case tVec2h: case tSpecifier:
            case tPermission: case tVariability: case tValueBlock: case tToken: case tString: case tAsset:
                return true;
            default:
                return false;
        }
    }

    // Turns any value word into a Value. A type that is not used gives a default Value, while
    // malformed data is an error. The order of the tests matters: unsupported types are dropped
    // first, arrays go to array() whatever the inlined flag says, and only then is the payload
    // taken as a value or an offset.
    Result<Value> unpack(std::uint64_t raw) {
        const auto decoded = decodeRep(raw);
        if (!decoded) return passOn(decoded);
        const Rep& rep = *decoded;
        if (rep.type == 0 || rep.type > lastType || rep.type == tSpline || rep.type == tAnimationBlock || rep.isArrayEdit) {
            return Value();  // unsupported: the field is skipped, the file is not refused
        }
        if (rep.isArray) return array(rep);
        if (alwaysInlined(rep.type) || rep.isInlined) return inlined(rep);
        if (const auto layout = numericLayout(rep.type)) {
            auto reader = at(rep.payload);
            if (!reader) return passOn(reader);
            return numbers(*reader, 1, *layout, false);
        }
        switch (rep.type) {
            case tTokenVector: return textList(rep.payload, tToken);
            case tStringVector: return textList(rep.payload, tString);
            // tPathVector does double duty here: it is the type of this value and also the code
            // that makes item() look up paths.
            case tPathVector: return textList(rep.payload, tPathVector);
            case tDoubleVector: {
                auto reader = at(rep.payload);
                if (!reader) return passOn(reader);
                const auto n = count(*reader, 8, "double vector");
                if (!n) return passOn(n);
                return numbers(*reader, *n, Layout{Scalar::dbl, 8, 1}, true);
            }
            case tTokenListOp: return listOp(rep.payload, tToken);
            case tStringListOp: return listOp(rep.payload, tString);
            case tPathListOp: return listOp(rep.payload, tPathVector);
            default: return Value();
        }
    }

    // The earliest sample of a time-samples value; each relative jump must land ahead of where it was read.
    Result<std::optional<Value>> firstSample(std::uint64_t raw) {
        const auto decoded = decodeRep(raw);
        if (!decoded) return passOn(decoded);
        const Rep& rep = *decoded;
        if (rep.type != tTimeSamples || rep.isArray || rep.isInlined) return std::optional<Value>();
        auto located = at(rep.payload);
        if (!located) return passOn(located);
        auto& reader = *located;
        const auto jump = reader.i64();
        if (!jump) return truncated("time samples");
        // A jump is counted from its own position and takes 8 bytes itself, so anything below 8
        // would land on or before itself.
        if (*jump < 8 || !reader.seek(rep.payload + static_cast<std::uint64_t>(*jump))) return corrupt("bad time samples jump");
        const auto timesAt = reader.offset();
        const auto timesRep = reader.u64();
        if (!timesRep) return truncated("time samples");
        const auto decodedTimes = decodeRep(*timesRep);
        if (!decodedTimes) return passOn(decodedTimes);
        if (decodedTimes->type == tTimeSamples) return corrupt("nested time samples");
        const auto times = unpack(*timesRep);
        if (!times) return passOn(times);
        if (times->kind != Value::Kind::number || !(decodedTimes->type == tDoubleVector || decodedTimes->type == tDouble)) {
            return corrupt("time samples without times");
        }
        const auto& sampleTimes = times->numbers;
        // Strictly increasing times are what make the first stored sample the earliest, so only
        // that one has to be decoded. The test is written as a negated comparison, and NaN and
        // infinity are refused as well.
        for (std::size_t i = 0; i < sampleTimes.size(); ++i) {
            if (!std::isfinite(sampleTimes[i]) || (i > 0 && !(sampleTimes[i] > sampleTimes[i - 1]))) {
                return corrupt("sample times not increasing");
            }
        }
        reader.seek(timesAt + 8);
        const auto valuesJump = reader.i64();
        if (!valuesJump) return truncated("time samples");
        if (*valuesJump < 8 || !reader.seek(timesAt + 8 + static_cast<std::uint64_t>(*valuesJump))) {
            return corrupt("bad time samples jump");
        }
        const auto n = count(reader, 8, "time samples");
        if (!n) return passOn(n);
        if (*n != sampleTimes.size()) return corrupt("sample count disagrees with the times");
        if (*n == 0) return std::optional<Value>();
        const auto first = *reader.u64();
        const auto decodedFirst = decodeRep(first);
        if (!decodedFirst) return passOn(decodedFirst);
        if (decodedFirst->type == tTimeSamples) return corrupt("nested time samples");
        auto value = unpack(first);
        if (!value) return passOn(value);
        return std::optional<Value>(std::move(*value));
    }

    // A variant selection map: a count, then string indexes of each set name and its selection. A map
    // that does not read so is ignored (the sets' first variants are taken), never a reason to refuse.
    std::map<std::string, std::string> selections(std::uint64_t raw) {
        std::map<std::string, std::string> out;
        const auto rep = decodeRep(raw);
        if (!rep || rep->type != tVariantSelectionMap || rep->isArray || rep->isInlined) return out;
        auto reader = at(rep->payload);
        if (!reader) return out;
        // An entry is two 32-bit indexes, hence 8 bytes, and the count check covers the unchecked
        // reads in the loop.
        const auto n = count(*reader, 8, "variant selections");
        if (!n) return out;
        for (std::uint64_t i = 0; i < *n; ++i) {
            const auto set = string(*reader->u32());
            const auto variant = string(*reader->u32());
            if (!set || !variant) return {};
            out[**set] = **variant;
        }
        return out;
    }

    // Looks for the dot only after the last slash, so "/World/Mesh.primvars:st" splits into
    // "/World/Mesh" and "primvars:st". A path without a dot returns an empty property name.
    static std::pair<std::string, std::string> splitProperty(const std::string& path) {
        const auto dot = path.find('.', path.rfind('/'));
        if (dot == std::string::npos) return {path, {}};
        return {path.substr(0, dot), path.substr(dot + 1)};
    }

    static const std::string* firstText(const Value& value) {
        return value.kind == Value::Kind::text && !value.texts.empty() ? &value.texts.front() : nullptr;
    }
    static std::optional<double> firstNumber(const Value& value) {
        if (value.kind != Value::Kind::number || value.numbers.empty()) return std::nullopt;
        return value.numbers.front();
    }

    // Turns the specs into prims, properties and layer settings. Map entries are created on first
    // use, so a property or variant set may come before the spec of its prim. Nearly all fields
    // are unpacked even when their name is not used, so a malformed value refuses the file
    // whatever it belongs to.
    Result<Layer> buildLayer() {
        Layer layer;
        std::unordered_set<std::uint32_t> seen;
        for (const auto& spec : specs_) {
            if (spec.type < 1 || spec.type > 11) return corrupt("bad spec type");
            const auto found = path(spec.path);
            if (!found) return passOn(found);
            const auto& specPath = **found;
            if (!seen.insert(spec.path).second) return corrupt("repeated spec path");
            // A run starts at index 0 or right after a terminator. If T is the terminator and the
            // list is 3, 5, T, 2, T, only 0 and 3 are valid. Starting in the middle would give a
            // spec just part of its fields.
            if (spec.fieldSet >= fieldSets_.size() || (spec.fieldSet > 0 && fieldSets_[spec.fieldSet - 1] != terminator)) {
                return corrupt("field set index does not start a run");
            }
            // Prims, the layer, attributes, relationships, variants (kept as prims of their own) and variant sets.
            if (spec.type != 1 && spec.type != 6 && spec.type != 7 && spec.type != 8 && spec.type != 10 && spec.type != 11) continue;
            std::vector<std::pair<const std::string*, std::uint64_t>> fields;
            for (auto i = spec.fieldSet; fieldSets_[i] != terminator; ++i) {
                const auto& field = fields_[fieldSets_[i]];
                fields.emplace_back(&tokens_[field.token], field.rep);
            }
            // Type 7 is the layer itself, whose fields hold the settings for the whole file and
            // the names of the root prims.
            if (spec.type == 7) {
                for (const auto& [name, rep] : fields) {
                    if (*name == "subLayers") layer.skipped.push_back("sublayers of the layer");
                    auto value = unpack(rep);
                    if (!value) return passOn(value);
                    const auto* text = firstText(*value);
                    if (*name == "defaultPrim" && text) layer.defaultPrim = *text;
                    else if (*name == "upAxis" && text) layer.upAxis = *text;
                    else if (*name == "metersPerUnit") layer.metersPerUnit = firstNumber(*value);
                    else if (*name == "primChildren") layer.rootPrims = std::move(value->texts);
                }
            } else if (spec.type == 11) {
                // "<owner>/{set=}": the set's variants, in order.
                const auto open = specPath.rfind("/{");
                // For "/Car/{look=}" the brace pair starts at 4 and '=' is at 10, so the owner is
                // "/Car" and the set name is the 4 characters from 6, "look". Searching from the
                // end picks the innermost set when variants nest. A set directly under the root
                // has owner "/".
                const auto equals = specPath.find('=', open);
                if (open == std::string::npos || equals == std::string::npos) return corrupt("bad variant set path");
                const std::string owner = open == 0 ? std::string("/") : specPath.substr(0, open);
                VariantSet set{specPath.substr(open + 2, equals - open - 2), {}};
                for (const auto& [name, rep] : fields) {
                    if (*name != "variantChildren") continue;
                    auto value = unpack(rep);
                    if (!value) return passOn(value);
                    set.variants = std::move(value->texts);
                }
                layer.prims[owner].variantSets.push_back(std::move(set));
            } else if (spec.type == 6 || spec.type == 10) {
                auto& prim = layer.prims[specPath];
                for (const auto& [name, rep] : fields) {
                    // These are noted for the caller and not followed. The value is still unpacked
                    // below, so a malformed one refuses the file.
                    if (*name == "references" || *name == "payload") layer.skipped.push_back(*name + " of " + specPath);
                    // Handled before unpack, which returns an empty Value for a selection map.
                    // Unlike the other fields, a broken one here does not end the read.
                    if (*name == "variantSelection") {
                        prim.variantSelections = selections(rep);
                        continue;
                    }
                    auto value = unpack(rep);
                    if (!value) return passOn(value);
                    if (*name == "specifier") {
                        // 0 is def and 2 is class. Anything else, including a value that is not a
                        // number, counts as over.
                        const auto s = firstNumber(*value).value_or(1);
                        prim.specifier = s == 0 ? Specifier::def : s == 2 ? Specifier::classSpec : Specifier::over;
                    } else if (*name == "typeName") {
                        if (auto t = firstText(*value)) prim.typeName = *t;
                    } else if (*name == "primChildren") {
                        prim.children = std::move(value->texts);
                    } else if (*name == "active") {
                        prim.active = firstNumber(*value).value_or(1) != 0;
                    } else if (*name == "inheritPaths") {
                        prim.inherits = std::move(value->texts);
                    }
                }
            } else {
                const auto [primPath, propertyName] = splitProperty(specPath);
                if (propertyName.empty()) return corrupt("property spec on a prim path");
                auto& property = layer.prims[primPath].properties[propertyName];
                property.isRelationship = spec.type == 8;
                for (const auto& [name, rep] : fields) {
                    // Time samples need their own reader because unpack gives an empty Value for
                    // that type. The default value is kept separately, so a property can have
                    // both.
                    if (*name == "timeSamples") {
                        auto sample = firstSample(rep);
                        if (!sample) return passOn(sample);
                        property.firstSample = std::move(*sample);
                        continue;
                    }
                    auto value = unpack(rep);
                    if (!value) return passOn(value);
                    if (*name == "default") property.value = std::move(*value);
                    else if (*name == "interpolation") { if (auto t = firstText(*value)) property.interpolation = *t; }
                    else if (*name == "bindMaterialAs") { if (auto t = firstText(*value)) property.bindMaterialAs = *t; }
                    else if (*name == "elementSize") property.elementSize = wholeNumber(firstNumber(*value).value_or(1)).value_or(0);
                    else if (*name == "connectionPaths" || *name == "targetPaths") property.targets = std::move(value->texts);
                }
            }
        }
        return layer;
    }

    // An entry of the field table: the name as a token index and the value still packed.
    // buildLayer may reach the same entry from several runs and unpacks it afresh each time.
    struct Field {
        std::uint64_t token;
        std::uint64_t rep;
    };
    struct Spec {
        std::uint32_t path, fieldSet, type;
    };

    std::span<const std::uint8_t> bytes_;
    int major_ = 0, minor_ = 0, patch_ = 0;
    std::uint64_t tocOffset_ = 0;
    // File offsets of the six sections, in the order of the name list in readSections. They are
    // needed to convert absolute offsets in old path headers.
    std::uint64_t sectionStart_[6] = {};
    // Charged by the table and value readers alike and never reset, so it limits the read as a
    // whole and not one array at a time.
    Budget budget_;
    std::vector<std::string> tokens_;
    std::vector<std::uint32_t> strings_;
    std::vector<Field> fields_;
    std::vector<std::uint32_t> fieldSets_;
    std::vector<std::string> paths_;
    std::vector<Spec> specs_;
};

}  // namespace

// The entry point. It runs a temporary Crate and prefixes a failure with "usdc: ", so the message
// shows which reader refused the file. The bytes are needed only during the call.
Expected<Layer, std::string> readCrate(std::span<const std::uint8_t> bytes) {
    auto layer = Crate(bytes).read();
    if (!layer) return unexpected("usdc: " + layer.error());
    return std::move(*layer);
}

}  // namespace bw::Usd
