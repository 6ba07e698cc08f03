#include "modelpreview/import/AssetHeaderCheck.h"

#include <charconv>
#include <optional>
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

// Walks the binary body: records must fit, and so must each list's items.
bool binaryBodyFits(const std::vector<PlyElement>& elements, std::span<const std::uint8_t> body, bool bigEndian) {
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
            }
        }
    }
    return true;
}

// Walks the text body token by token: a list's count must not exceed the tokens that could still follow.
bool asciiBodyFits(const std::vector<PlyElement>& elements, std::span<const std::uint8_t> body) {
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
            }
        }
    }
    return true;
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

bool plyPlausible(std::span<const std::uint8_t> bytes) {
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
        return asciiBodyFits(elements, body);
    }
    if (total > body.size()) return false;
    return binaryBodyFits(elements, body, *format == PlyFormat::bigEndian);
}

bool plausible(std::string_view extension, std::span<const std::uint8_t> bytes) {
    if (extension == "stl") return stlPlausible(bytes);
    if (extension == "ply") return plyPlausible(bytes);
    return true;
}

}  // namespace bw::AssetHeaderCheck
