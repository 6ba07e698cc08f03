// PNG and JPEG bytes written by the tests themselves.
#pragma once

#include <png.h>
#include <cstdio>
#include <jpeglib.h>
#include <stdlib.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/TemporaryFolder.h"

namespace bw::test {

using bw::TemporaryFolder;

// Missing parent folders are created first, so a fixture can name a nested path directly. Opening
// the stream empties an existing file, so a second call with the same path replaces its contents.
inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies the characters into bytes and uses the overload above, so line endings such as \r or \f
// reach the file exactly as written.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// The depth must be one that PNG permits for the colour type: RGBA takes 8 or 16, while a palette
// image takes 1, 2, 4 or 8.
struct PngOptions {
    int colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    int bitDepth = 8;
    bool interlaced = false;
};

// rows: one byte vector per row, already in the colour type's layout.
inline std::vector<std::uint8_t> pngBytes(std::uint32_t width, std::uint32_t height,
                                          const std::vector<std::vector<std::uint8_t>>& rows, PngOptions options = {},
                                          const std::vector<png_color>& palette = {}) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The null handlers above leave libpng's default error handling, which jumps back here with a
    // non-zero value. The structs are freed and the failure becomes an exception the test can see.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png write");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            bytes->insert(bytes->end(), data, data + length);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, options.bitDepth, options.colorType,
                 options.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette has to be set before png_write_info, which writes the chunks that precede the
    // pixels.
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    png_write_info(png, info);
    // libpng reads one pointer per image row, so rows must hold height entries. For an interlaced
    // image png_write_image goes over the same full rows in every pass.
    std::vector<png_bytep> pointers;
    for (const auto& row : rows) pointers.push_back(const_cast<png_bytep>(row.data()));
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Straight RGBA, every pixel from pixel(x, y).
inline std::vector<std::uint8_t> rgbaPng(std::uint32_t width, std::uint32_t height,
                                         const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& pixel) {
    std::vector<std::vector<std::uint8_t>> rows(height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Four bytes are appended per pixel, so a row of width 2 ends at 8 bytes, the layout
            // that the default PngOptions expect.
            const auto p = pixel(x, y);
            rows[y].insert(rows[y].end(), p.begin(), p.end());
        }
    }
    return pngBytes(width, height, rows);
}

inline std::vector<std::uint8_t> solidPng(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> color) {
    return rgbaPng(width, height, [&](std::uint32_t, std::uint32_t) { return color; });
}

// An Exif block holding only an orientation, little- or big-endian.
inline std::vector<std::uint8_t> exifOrientationBlock(int orientation, bool little = true) {
    // This six-byte identifier comes before the TIFF data; offsets inside the block count from the
    // byte order mark after it.
    std::vector<std::uint8_t> b{'E', 'x', 'i', 'f', 0, 0};
    auto u16 = [&](int v) {
        if (little) b.insert(b.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
        else b.insert(b.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    };
    // Orders the two halves, and u16 orders the bytes within each: 8 becomes 08 00 00 00 in
    // little-endian and 00 00 00 08 in big-endian.
    auto u32 = [&](std::uint32_t v) {
        if (little) u16(static_cast<int>(v & 0xffff)), u16(static_cast<int>(v >> 16));
        else u16(static_cast<int>(v >> 16)), u16(static_cast<int>(v & 0xffff));
    };
    b.insert(b.end(), little ? std::initializer_list<std::uint8_t>{'I', 'I'} : std::initializer_list<std::uint8_t>{'M', 'M'});
    u16(42);
    // Offset of the first directory: two bytes of order mark, two for 42 and four for this field
    // make 8, so the directory follows at once.
    u32(8);
    u16(1);          // one entry
    u16(0x0112);     // orientation
    u16(3);          // SHORT
    u32(1);          // one value
    // A SHORT sits at the start of the four-byte value field, in either byte order, and the zero
    // after it fills the rest. Orientation 6 in big-endian gives 00 06 00 00.
    u16(orientation);
    u16(0);
    u32(0);          // no next directory
    return b;
}

// RGB pixels from pixel(x, y); an orientation above 0 adds an Exif block.
inline std::vector<std::uint8_t> jpegBytes(std::uint32_t width, std::uint32_t height,
                                           const std::function<std::array<std::uint8_t, 3>(std::uint32_t, std::uint32_t)>& pixel,
                                           int orientation = 0, bool progressive = false) {
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates and enlarges the memory itself, but the caller has to
    // free it.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it is set before this call; quality and
    // progression adjust those defaults and come after it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // Markers written by the caller belong between jpeg_start_compress and the first scanline.
    if (orientation > 0) {
        const auto block = exifOrientationBlock(orientation);
        jpeg_write_marker(&info, JPEG_APP0 + 1, block.data(), static_cast<unsigned>(block.size()));
    }
    // One buffer serves all rows, since each is handed to libjpeg before the next overwrites it.
    // Pixel x starts at byte x * 3.
    std::vector<std::uint8_t> row(width * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto p = pixel(x, y);
            std::copy(p.begin(), p.end(), row.begin() + x * 3);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    // Buffer and size are final only once jpeg_finish_compress has flushed the output. The copy is
    // taken before the buffer is freed, which jpeg_destroy_compress does not do.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    ::free(buffer);
    return out;
}

}  // namespace bw::test
