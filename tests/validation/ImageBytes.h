// Header bytes of small test images and a base64 writer, for the URL policy's size reading.
#pragma once

#include <cstdint>
#include <string>

namespace bw::test {

// Packs three bytes into 24 bits and writes them as four 6-bit letters. The uint8_t casts matter
// where char is signed: a byte from 0x80 up would otherwise spread its sign over the higher bits.
inline std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Adding to i instead of subtracting from size() keeps the unsigned arithmetic from wrapping
    // on inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    // One byte is left: "A" (0x41) becomes "QQ==".
    if (bytes.size() - i == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// PNG stores its numbers with the highest byte first.
inline void be32(std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s.push_back(char(v >> sh));
}
// GIF stores its numbers with the lowest byte first.
inline void le16(std::string& s, uint16_t v) {
    s.push_back(char(v));
    s.push_back(char(v >> 8));
}

inline std::string pngHeader(uint32_t width, uint32_t height) {
    std::string s("\x89PNG\r\n\x1A\n", 8);
    // The length of the IHDR data: two sizes of four bytes and the five bytes added at the end.
    be32(s, 13);
    s += "IHDR";
    be32(s, width);
    be32(s, height);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    s += std::string("\x08\x06\x00\x00\x00", 5);
    return s;
}

// A GIF whose first image descriptor sits at (left, top) with the given size.
inline std::string gifHeader(uint16_t screenW, uint16_t screenH, uint16_t left, uint16_t width) {
    std::string s = "GIF89a";
    le16(s, screenW);
    le16(s, screenH);
    // The length is needed here too, since the literal starts with a zero byte.
    s += std::string("\x00\x00\x00", 3);  // no global colour table
    s += std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);  // one extension
    s.push_back('\x2C');
    le16(s, left);
    le16(s, 0);
    le16(s, width);
    le16(s, 1);
    s.push_back('\0');
    return s;
}

inline std::string jpegHeader(uint8_t frameMarker, uint16_t width, uint16_t height) {
    std::string s("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8);
    // The segment length 11 is eight bytes plus three for one component. JPEG puts the height
    // before the width, the reverse of the parameters.
    s += {'\xFF', char(frameMarker), 0, 11, 8, char(height >> 8), char(height), char(width >> 8), char(width), 1};
    return s;
}

inline std::string dataURL(const std::string& type, const std::string& bytes) {
    return "data:" + type + ";base64," + base64(bytes);
}

}  // namespace bw::test
