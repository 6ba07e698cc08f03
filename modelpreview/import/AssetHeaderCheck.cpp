#include "modelpreview/import/AssetHeaderCheck.h"

#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/CheckedArithmetic.h"

namespace bw::AssetHeaderCheck {

namespace {


enum class PlyFormat { ascii, littleEndian, bigEndian };

struct PlyProperty {
    bool isList = false;
    int countBytes = 0;  // list count type
    bool countSigned = false;
    int itemBytes = 0;   // scalar type, or list item type
    bool vertexIndices = false;  // the list assimp makes faces or strips of
};

struct PlyElement {
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

bool typeSigned(std::string_view type) {
    return type == "char" || type == "int8" || type == "short" || type == "int16" || type == "int" || type == "int32";
}

int typeBytes(std::string_view type) {
    if (type == "char" || type == "uchar" || type == "int8" || type == "uint8") return 1;
    if (type == "short" || type == "ushort" || type == "int16" || type == "uint16") return 2;
    if (type == "int" || type == "uint" || type == "int32" || type == "uint32" || type == "float" ||
        type == "float32") {
        return 4;
    }
    if (type == "double" || type == "float64") return 8;
    return 0;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> unsignedNumber(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t readCount(const std::uint8_t* at, int bytes, bool isSigned, bool bigEndian) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        const int shift = bigEndian ? (bytes - 1 - i) * 8 : i * 8;
        value |= static_cast<std::uint64_t>(at[i]) << shift;
    }
    // A negative count becomes a huge unsigned one in the parser: refuse it as huge.
    if (isSigned && (value >> (bytes * 8 - 1)) != 0) return UINT64_MAX;
    return value;
}

void countList(const PlyProperty& property, std::uint64_t items, ItemCounts& counts) {
    if (!property.vertexIndices) return;
    ++counts.faces;
    counts.corners += items;
    if (items > 2) counts.triangles += items - 2;
}

// Walks the binary body: records must fit, and so must each list's items.
bool binaryBodyFits(const std::vector<PlyElement>& elements, std::span<const std::uint8_t> body, bool bigEndian,
                    ItemCounts& counts) {
    std::uint64_t at = 0;
    for (const PlyElement& element : elements) {
        for (std::uint64_t r = 0; r < element.count; ++r) {
            for (const PlyProperty& property : element.properties) {
                if (!property.isList) {
                    if (body.size() - at < static_cast<std::uint64_t>(property.itemBytes)) return false;
                    at += property.itemBytes;
                    continue;
                }
                if (body.size() - at < static_cast<std::uint64_t>(property.countBytes)) return false;
                const std::uint64_t items = readCount(body.data() + at, property.countBytes, property.countSigned, bigEndian);
                at += property.countBytes;
                std::uint64_t itemBytes;
                if (!checkedMultiply(items, property.itemBytes, itemBytes) || body.size() - at < itemBytes) return false;
                at += itemBytes;
                countList(property, items, counts);
            }
        }
    }
    return true;
}

// Walks the text body token by token: a list's count must not exceed the tokens that could still follow.
bool asciiBodyFits(const std::vector<PlyElement>& elements, std::span<const std::uint8_t> body, ItemCounts& counts) {
    std::size_t at = 0;
    auto isSpace = [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto nextToken = [&]() -> std::optional<std::string_view> {
        while (at < body.size() && isSpace(body[at])) ++at;
        if (at >= body.size()) return std::nullopt;
        const std::size_t start = at;
        while (at < body.size() && !isSpace(body[at])) ++at;
        return std::string_view(reinterpret_cast<const char*>(body.data()) + start, at - start);
    };
    for (const PlyElement& element : elements) {
        for (std::uint64_t r = 0; r < element.count; ++r) {
            for (const PlyProperty& property : element.properties) {
                const auto token = nextToken();
                if (!token) return false;
                if (!property.isList) continue;
                // A count that is not a plain unsigned integer ("-1") would wrap to a huge one.
                const auto items = unsignedNumber(*token);
                if (!items) return false;
                // Each item takes at least one character and one separator.
                if (*items > (body.size() - at + 1) / 2) return false;
                for (std::uint64_t i = 0; i < *items; ++i) {
                    if (!nextToken()) return false;
                }
                countList(property, *items, counts);
            }
        }
    }
    return true;
}

constexpr bool isLineEnd(std::uint8_t c) { return c == '\n' || c == '\r' || c == '\0' || c == '\f'; }
constexpr bool isBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }

// What a byte is to the OBJ line splitter, looked up once per byte: most bytes are inside a word.
enum class ObjByte : std::uint8_t { other, blank, lineEnd, backslash };
constexpr std::array<ObjByte, 256> objBytes = [] {
    std::array<ObjByte, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const auto byte = static_cast<std::uint8_t>(c);
        table[c] = isLineEnd(byte) ? ObjByte::lineEnd : isBlank(byte) ? ObjByte::blank : byte == '\\' ? ObjByte::backslash : ObjByte::other;
    }
    return table;
}();

// Calls onLine(first word, number of words, the words after the first) for every line of OBJ text, split
// where assimp splits: at every line end it knows, with a backslash before a line end joining the text
// after the next newline. The words after the first are given as one text from the second word's start to
// the last word's end, within the line's first physical line.
template <typename OnLine>
void forEachObjLine(std::span<const std::uint8_t> bytes, OnLine onLine) {
    const char* text = reinterpret_cast<const char*>(bytes.data());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::string_view first;
        std::uint64_t wordCount = 0;
        std::size_t wordStart = std::string_view::npos;
        std::size_t restStart = 0, restEnd = 0;
        bool continued = false;
        auto endWord = [&](std::size_t end) {
            if (wordStart == std::string_view::npos) return;
            if (wordCount == 1 && !continued) restStart = wordStart;
            if (wordCount++ == 0) first = std::string_view(text + wordStart, end - wordStart);
            else if (!continued) restEnd = end;
            wordStart = std::string_view::npos;
        };
        while (at < bytes.size()) {
            const std::uint8_t c = bytes[at];
            const ObjByte kind = objBytes[c];
            if (kind == ObjByte::lineEnd) break;
            if (kind == ObjByte::backslash && at + 1 < bytes.size() && isLineEnd(bytes[at + 1])) {
                endWord(at);
                continued = true;
                while (at < bytes.size() && bytes[at] != '\n') ++at;
                ++at;
                continue;
            }
            if (kind == ObjByte::blank) {
                endWord(at);
                ++at;
                continue;
            }
            // A word: the rest of it in one run.
            if (wordStart == std::string_view::npos) wordStart = at;
            ++at;
            while (at < bytes.size() && objBytes[bytes[at]] == ObjByte::other) ++at;
        }
        endWord(std::min(at, bytes.size()));
        ++at;
        const std::string_view rest = restEnd > restStart ? std::string_view(text + restStart, restEnd - restStart) : std::string_view();
        if (wordCount > 0) onLine(first, wordCount, rest);
    }
}

// assimp starts a material at every library line whose first letter is n (libraries have no continued
// lines), named by the rest of the line after the first word; a name declared again is the same
// material. Inner blanks stay, so no two names that assimp tells apart are taken as one.
std::optional<std::string_view> materialName(std::string_view line) {
    auto blank = [](char c) { return isBlank(static_cast<std::uint8_t>(c)); };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() != 'n') return std::nullopt;
    std::size_t name = 0;
    while (name < line.size() && !blank(line[name])) ++name;
    while (name < line.size() && blank(line[name])) ++name;
    return line.substr(name);
}

ItemCounts objCounts(std::span<const std::uint8_t> bytes) {
    ItemCounts counts;
    // assimp starts a new mesh when faces follow a change of group or of material (a name other than the
    // current one); the same name again, or an object name, does not. Counted here so that a file of
    // hundreds of thousands of groups is refused before assimp builds them.
    std::string_view group, material;
    bool switched = true;
    forEachObjLine(bytes, [&](std::string_view first, std::uint64_t words, std::string_view rest) {
        if (first == "g" || first == "usemtl") {
            std::string_view& current = first == "g" ? group : material;
            if (rest != current) switched = true;
            current = rest;
            return;
        }
        const char kind = first[0];
        if (kind != 'f' && kind != 'l' && kind != 'p') return;
        const std::uint64_t corners = words - 1;
        ++counts.faces;
        counts.corners += corners;
        if (kind == 'f' && corners > 2) counts.triangles += corners - 2;
        // Only polygons make payload meshes.
        if (kind != 'f' || corners < 3) return;
        if (switched) ++counts.meshes;
        switched = false;
    });
    return counts;
}

}  // namespace

bool stlPlausible(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 84) return true;
    const std::uint64_t count = bytes[80] | bytes[81] << 8 | bytes[82] << 16 | static_cast<std::uint64_t>(bytes[83]) << 24;
    const std::uint64_t expected = 84 + count * 50;  // at most 84 + 50 * (2^32 - 1): no 64-bit overflow
    if (expected == bytes.size()) return true;
    // A count that matches the size only after wrapping at 32 bits would size arrays far beyond the file:
    // such a file is neither binary nor left for the parser to guess at.
    return static_cast<std::uint32_t>(expected) != static_cast<std::uint32_t>(bytes.size());
}

namespace {

// plyPlausible(), counting the vertex index lists on its way through the body.
bool plyFits(std::span<const std::uint8_t> bytes, ItemCounts& counts) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.starts_with("ply\n") && !text.starts_with("ply\r\n")) return false;
    std::optional<PlyFormat> format;
    std::vector<PlyElement> elements;
    std::size_t at = 0;
    std::optional<std::size_t> bodyStart;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        if (newline == std::string_view::npos) return false;
        const auto line = words(text.substr(at, newline - at));
        at = newline + 1;
        if (line.empty()) continue;
        if (line[0] == "end_header") {
            bodyStart = at;
            break;
        }
        if (line[0] == "format") {
            if (line.size() < 2) return false;
            if (line[1] == "ascii") format = PlyFormat::ascii;
            else if (line[1] == "binary_little_endian") format = PlyFormat::littleEndian;
            else if (line[1] == "binary_big_endian") format = PlyFormat::bigEndian;
            else return false;
        } else if (line[0] == "element") {
            if (line.size() < 3) return false;
            const auto count = unsignedNumber(line[2]);
            if (!count) return false;
            elements.push_back({.count = *count, .properties = {}});
        } else if (line[0] == "property") {
            if (elements.empty() || line.size() < 3) return false;
            PlyProperty property;
            if (line[1] == "list") {
                if (line.size() < 5) return false;
                property.isList = true;
                property.countBytes = typeBytes(line[2]);
                property.countSigned = typeSigned(line[2]);
                property.itemBytes = typeBytes(line[3]);
                property.vertexIndices = line[4] == "vertex_indices" || line[4] == "vertex_index";
                // List counts are integers.
                if (property.countBytes == 0 || property.countBytes == 8 || line[2].starts_with("float")) return false;
            } else {
                property.itemBytes = typeBytes(line[1]);
            }
            if (property.itemBytes == 0) return false;
            elements.back().properties.push_back(property);
        }
        // comment, obj_info and unknown lines carry no counts.
    }
    if (!bodyStart || !format) return false;
    const std::span<const std::uint8_t> body = bytes.subspan(*bodyStart);
    // Records at their smallest (a list with no items; in text, one character and a separator a value)
    // must fit before the body is walked.
    std::uint64_t total = 0;
    for (const PlyElement& element : elements) {
        std::uint64_t record = 0;
        for (const PlyProperty& property : element.properties) {
            if (*format == PlyFormat::ascii) record += 2;
            else record += property.isList ? property.countBytes : property.itemBytes;
        }
        std::uint64_t size;
        if (!checkedMultiply(element.count, record == 0 ? 1 : record, size) || !checkedAdd(total, size, total)) return false;
    }
    if (*format == PlyFormat::ascii) {
        if (total > body.size() + 1) return false;
        return asciiBodyFits(elements, body, counts);
    }
    if (total > body.size()) return false;
    return binaryBodyFits(elements, body, *format == PlyFormat::bigEndian, counts);
}

ItemCounts stlCounts(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 84) return {};
    const std::uint64_t count = bytes[80] | bytes[81] << 8 | bytes[82] << 16 | static_cast<std::uint64_t>(bytes[83]) << 24;
    if (84 + count * 50 != bytes.size()) return {};  // text: no counts
    return {.faces = count, .triangles = count, .corners = count * 3};
}

}  // namespace

bool plyPlausible(std::span<const std::uint8_t> bytes) {
    ItemCounts counts;
    return plyFits(bytes, counts);
}

bool plausible(std::string_view extension, std::span<const std::uint8_t> bytes) {
    if (extension == "stl") return stlPlausible(bytes);
    if (extension == "ply") return plyPlausible(bytes);
    return true;
}

std::optional<ItemCounts> itemCounts(std::string_view extension, std::span<const std::uint8_t> bytes) {
    if (extension == "obj") return objCounts(bytes);
    if (extension == "stl") {
        if (!stlPlausible(bytes)) return std::nullopt;
        return stlCounts(bytes);
    }
    if (extension == "ply") {
        ItemCounts counts;
        if (!plyFits(bytes, counts)) return std::nullopt;
        return counts;
    }
    return ItemCounts{};
}

bool materialsWithin(std::span<const std::span<const std::uint8_t>> libraries, std::uint64_t maxMaterials) {
    std::set<std::string_view> names;
    for (const auto& library : libraries) {
        const std::string_view text(reinterpret_cast<const char*>(library.data()), library.size());
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = at;
            while (end < text.size() && !isLineEnd(static_cast<std::uint8_t>(text[end]))) ++end;
            const auto name = materialName(text.substr(at, end - at));
            at = end + 1;
            if (name) names.insert(*name);
            if (names.size() > maxMaterials) return false;
        }
    }
    return true;
}

}  // namespace bw::AssetHeaderCheck
