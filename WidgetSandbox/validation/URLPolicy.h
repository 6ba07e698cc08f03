// What a URL-valued attribute of a widget's document may hold: a fragment reference, or where the
// caller allows it a data: image of an allowed type and at most 1,048,576 pixels. The image size is
// read from the header bytes alone, decoding the body piece by piece.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WidgetSandbox/validation/NativeValidatorTables.h"

namespace bw::URLPolicy {

constexpr int64_t maxImagePixels = 1'048'576;
constexpr std::string_view emptyImage = "data:image/png;base64,";

// The value to keep, or none when it is refused.
std::optional<std::string> checkURLValue(std::string_view value, bool images, const TextSet& mime);
// The URL unchanged when it is an image of at most maxImagePixels, emptyImage when no size can be
// read from it, none when it is larger. The last decision is cached for the whole process.
std::optional<std::string> checkDataImage(std::string_view url);
// The lower-case media type of a URL that begins with "data:"; none without a comma after it.
std::optional<std::string> dataMediaType(std::string_view url);

// TAB, LF and CR removed anywhere; scalars up to U+0020 trimmed at both ends.
std::string normalize(std::string_view value);
bool hasPrefixIgnoringCase(std::string_view text, std::string_view lowerPrefix);

// Decodes a body from its start in growing chunks: percent escapes, then base64 when asked.
class BodyDecoder {
public:
    BodyDecoder(std::u16string_view body, bool base64) : body_(body), base64_(base64) {}
    // Everything decoded so far once at least n bytes are there or the body has ended; none after a failure.
    const std::vector<uint8_t>* decode(size_t n);

private:
    std::u16string_view body_;
    bool base64_;
    std::vector<uint8_t> decoded_;
    size_t read_ = 0;
    std::vector<uint8_t> carry_;
    bool failed_ = false;
};

// A window onto the decoded body of one data: URL.
class DataBytes {
public:
    explicit DataBytes(std::string_view url);

    // Makes the window cover the decoded bytes [from, to); false when it cannot.
    bool ensure(size_t from, size_t to);
    // Outside the window a byte reads 0; call ensure first.
    uint8_t byte(size_t at) const;
    uint16_t uint16BE(size_t at) const { return uint16_t(byte(at) << 8 | byte(at + 1)); }
    uint16_t uint16LE(size_t at) const { return uint16_t(byte(at + 1) << 8 | byte(at)); }
    uint32_t uint32BE(size_t at) const { return uint32_t(uint16BE(at)) << 16 | uint16BE(at + 2); }
    bool matches(std::string_view bytes, size_t at);

    // How often the body was decoded; what the one-entry cache saves.
    static size_t decodeCount();

private:
    std::u16string body_;
    bool base64_ = false;
    int64_t plain_ = -1;
    size_t start_ = 0;
    std::vector<uint8_t> text_;
    bool toEnd_ = false;
    bool failed_ = false;
    std::unique_ptr<BodyDecoder> decoder_;
};

// (width, height) from a PNG, GIF, WebP or JPEG header.
std::optional<std::pair<int64_t, int64_t>> sniffImageSize(DataBytes& bytes);

// The decoding steps, exposed for their tests.
std::optional<std::vector<uint8_t>> decodeBase64(std::u16string_view units);
std::optional<std::vector<uint8_t>> decodeBase64(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> percentDecode(std::u16string_view units);
size_t heldBackUnits(std::u16string_view chunk);

}  // namespace bw::URLPolicy
