/*
 * Saves an Image as an 8-bit RGBA PNG. writePng turns a copy of the premultiplied pixels into the
 * straight alpha that PNG stores, then passes pointers to its rows to writeRows, which drives
 * libpng.
 */
#include "platform/ImagePng.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace bw {

namespace {

// Only plain values live across libpng's longjmp here.
bool writeRows(FILE* file, png_bytep* rows, png_uint_32 width, png_uint_32 height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers both failures, since info stays null when png is.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // A libpng error in any call below jumps back here with a non-zero result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool writePng(const Image& image, const std::filesystem::path& path) {
    // The exact size match keeps the row pointers below inside the buffer.
    if (image.width < 1 || image.height < 1 || image.pixels.size() != std::size_t(image.width * image.height * 4))
        return false;
    std::vector<std::uint8_t> straight(image.pixels);
    for (std::size_t i = 0; i < straight.size(); i += 4) {
        const unsigned alpha = straight[i + 3];
        // Zero would divide by zero; 255 changes nothing.
        if (alpha == 0 || alpha == 255) continue;
        // Half of alpha rounds to nearest: 64 at alpha 128 gives 16384 / 128 = 128. A colour above
        // its alpha is capped at 255 instead of wrapping.
        for (std::size_t c = 0; c < 3; ++c)
            straight[i + c] = std::uint8_t(std::min(255u, (straight[i + c] * 255u + alpha / 2) / alpha));
    }
    std::vector<png_bytep> rows(std::size_t(image.height));
    for (std::int64_t y = 0; y < image.height; ++y) rows[std::size_t(y)] = &straight[std::size_t(y * image.width * 4)];
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    return file && writeRows(file.get(), rows.data(), png_uint_32(image.width), png_uint_32(image.height));
}

}  // namespace bw
