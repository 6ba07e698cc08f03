/*
 * Turns PNG or JPEG bytes, or pixels already in memory, into RGBA pixels of a requested size.
 * decode() tells the format by the first bytes, reads only the header, checks the dimensions and
 * returns an image that shares ownership of the bytes. Each draw() then starts a new decoder over
 * them and feeds premultiplied rows, top to bottom, to a TextureResampler. Decoder errors raised
 * while reading jump back into small wrapper functions that return false, and draw() then gives no
 * pixels. draw() takes the budget as const and cannot start its clock: the caller must have it
 * running, or the time spent in the call does not count.
 */
#include "modelpreview/import/TextureImage.h"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "modelpreview/import/TextureResampler.h"

namespace bw {

namespace {

class MemoryImage final : public TextureImage {
public:
    // The base class is initialized before image_, so the width and height are read before the
    // pointer is moved from.
    explicit MemoryImage(std::shared_ptr<const ImportScene::Image> image)
        : TextureImage(image->width, image->height), image_(std::move(image)) {}

    std::optional<std::vector<std::uint8_t>> draw(std::int64_t width, std::int64_t height,
                                                  const TextureDecodeBudget& budget) const override {
        TextureResampler resampler(image_->width, image_->height, width, height);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(image_->width * 4));
        for (std::int64_t y = 0; y < image_->height; ++y) {
            if (!budget.hasTime()) return std::nullopt;
            // Copied because premultiply() works in place and the image is shared and const.
            std::memcpy(row.data(), image_->pixels.data() + y * image_->width * 4, row.size());
            TextureResampler::premultiply(row.data(), image_->width);
            resampler.addRow(row.data());
        }
        return resampler.finish();
    }

private:
    std::shared_ptr<const ImportScene::Image> image_;
};

// ---- PNG

struct PngInput {
    // Not owned: the vector must outlive the reader that holds this.
    const std::vector<std::uint8_t>* bytes;
    std::size_t offset;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    // offset never passes the size, so the subtraction cannot wrap. png_error() does not return,
    // so memcpy only runs when all the bytes are there.
    if (input->bytes->size() - input->offset < length) png_error(png, "truncated");
    std::memcpy(out, input->bytes->data() + input->offset, length);
    input->offset += length;
}

// Replaces libpng's handler, which would print the message. The jump lands in the setjmp made
// last, so each wrapper must make its own: one made in a function that has returned is no longer
// valid.
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    bool interlaced = false;
    int passes = 1;
};

// Holds a libpng reader; every libpng call that can fail runs inside a function with its own setjmp and
// no C++ objects, so a longjmp never skips a destructor.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngInput input;

    explicit PngReader(const std::vector<std::uint8_t>* bytes) : input{bytes, 0} {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
        if (png) info = png_create_info_struct(png);
        if (png && info) {
            // libpng keeps the address of input, a member of this object, which is why the reader
            // must not be copied.
            png_set_read_fn(png, &input, pngRead);
            // Dimensions are checked by us below; libpng's own cap would refuse some we accept.
            png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        }
    }
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
};

bool readPngHeader(PngReader* reader, PngHeader* header) {
    // The constructor cannot report a failed creation, so it shows up here, before png_jmpbuf()
    // would use the null pointer.
    if (!reader->png || !reader->info) return false;
    if (setjmp(png_jmpbuf(reader->png))) return false;
    png_read_info(reader->png, reader->info);
    header->width = png_get_image_width(reader->png, reader->info);
    header->height = png_get_image_height(reader->png, reader->info);
    header->interlaced = png_get_interlace_type(reader->png, reader->info) != PNG_INTERLACE_NONE;
    return true;
}

// After the header: every format to 8-bit RGBA with straight alpha, in passes when interlaced.
bool startPngRows(PngReader* reader, PngHeader* header) {
    if (setjmp(png_jmpbuf(reader->png))) return false;
    png_structp png = reader->png;
    png_infop info = reader->info;
    const int colorType = png_get_color_type(png, info);
    // Expanding turns palette entries into RGB, small gray depths into 8 bits and a transparency
    // chunk into alpha. Gray then becomes RGB, and the opaque filler is added only where there is
    // still no alpha channel.
    png_set_expand(png);
    png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // Has to be called before png_read_update_info(). It gives 7 passes for an interlaced image
    // and 1 otherwise.
    header->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Callers give readPngRow() buffers of width * 4 bytes; any other row size would overrun them,
    // so it counts as a failure.
    return png_get_rowbytes(png, info) == static_cast<png_size_t>(png_get_image_width(png, info)) * 4;
}

bool readPngRow(PngReader* reader, std::uint8_t* row) {
    if (setjmp(png_jmpbuf(reader->png))) return false;
    png_read_row(reader->png, row, nullptr);
    return true;
}

class PngImage final : public TextureImage {
public:
    PngImage(std::shared_ptr<const std::vector<std::uint8_t>> bytes, PngHeader header)
        : TextureImage(header.width, header.height), bytes_(std::move(bytes)), header_(header) {}

    // Needs one row of memory for a plain image, but the whole picture for an interlaced one,
    // whose rows are complete only after the last pass.
    std::optional<std::vector<std::uint8_t>> draw(std::int64_t width, std::int64_t height,
                                                  const TextureDecodeBudget& budget) const override {
        PngReader reader(bytes_.get());
        PngHeader header;
        // The fresh header must agree with the one decode() checked against the caps, because the
        // buffers below are sized from it.
        if (!readPngHeader(&reader, &header) || header.width != header_.width || header.height != header_.height ||
            !startPngRows(&reader, &header)) {
            return std::nullopt;
        }
        TextureResampler resampler(header.width, header.height, width, height);
        const std::size_t rowBytes = static_cast<std::size_t>(header.width) * 4;
        if (!header.interlaced) {
            std::vector<std::uint8_t> row(rowBytes);
            for (png_uint_32 y = 0; y < header.height; ++y) {
                if (!budget.hasTime() || !readPngRow(&reader, row.data())) return std::nullopt;
                TextureResampler::premultiply(row.data(), header.width);
                resampler.addRow(row.data());
            }
            return resampler.finish();
        }
        std::vector<std::uint8_t> pixels(rowBytes * header.height);
        std::vector<png_bytep> rows(header.height);
        for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = pixels.data() + y * rowBytes;
        // Each pass adds pixels to rows already read, as png_read_image() would.
        for (int pass = 0; pass < header.passes; ++pass) {
            for (png_uint_32 y = 0; y < header.height; ++y) {
                if (!budget.hasTime() || !readPngRow(&reader, rows[y])) return std::nullopt;
            }
        }
        // Premultiplying waits until all passes are done: done between passes, it would scale the
        // pixels of earlier passes again.
        for (png_uint_32 y = 0; y < header.height; ++y) {
            TextureResampler::premultiply(rows[y], header.width);
            resampler.addRow(rows[y]);
        }
        return resampler.finish();
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    PngHeader header_;
};

// ---- JPEG

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return; its default ends the process. The jump goes to
// the wrapper function now running.
void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// libjpeg reports progress while it takes in the scans of a multi-scan image and while it puts out rows,
// so a budget that runs out mid-image ends the decoding like an error.
struct JpegProgress {
    // First for the same reason as in JpegError: jpegProgress() casts the pointer back.
    jpeg_progress_mgr manager;
    const TextureDecodeBudget* budget;
};

void jpegProgress(j_common_ptr info) {
    const auto* progress = reinterpret_cast<JpegProgress*>(info->progress);
    if (!progress->budget->hasTime()) jpegErrorExit(info);
}
// Silences messages that would go to stderr. Warnings about damaged data do not stop the decoding;
// only errors do.
void jpegOutput(j_common_ptr) {}

constexpr long maxDecoderMemory = 256L * 1024 * 1024;

struct JpegReader {
    jpeg_decompress_struct info{};
    JpegError error{};
    JpegProgress progress{};

    // A budget, when given, must outlive the reader.
    explicit JpegReader(const std::vector<std::uint8_t>& bytes, const TextureDecodeBudget* budget = nullptr) {
        // The error manager has to be in place before jpeg_create_decompress(), which may already
        // report through it. That call clears the rest of the struct, so info.progress can only be
        // set afterwards.
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = jpegErrorExit;
        error.manager.output_message = jpegOutput;
        jpeg_create_decompress(&info);
        // Progressive images keep every coefficient in memory whatever the output scale: past this the
        // decoder fails instead of growing.
        info.mem->max_memory_to_use = maxDecoderMemory;
        jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
        // Must come before the header is read, since libjpeg skips APP1 markers unless told to
        // keep them. 0xffff is the longest a marker can be, so none is cut.
        jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
        if (budget) {
            progress.manager.progress_monitor = jpegProgress;
            progress.budget = budget;
            info.progress = &progress.manager;
        }
    }
    ~JpegReader() { jpeg_destroy_decompress(&info); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;
};

struct JpegHeader {
    std::int64_t width = 0;
    std::int64_t height = 0;
    int orientation = 1;
    bool progressive = false;
};

bool readJpegHeader(JpegReader* reader, JpegHeader* header) {
    if (setjmp(reader->error.jump)) return false;
    if (jpeg_read_header(&reader->info, TRUE) != JPEG_HEADER_OK) return false;
    header->width = reader->info.image_width;
    header->height = reader->info.image_height;
    header->progressive = reader->info.progressive_mode != 0;
    for (jpeg_saved_marker_ptr marker = reader->info.marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1) {
            header->orientation = TextureImage::exifOrientation({marker->data, marker->data_length});
            break;
        }
    }
    const J_COLOR_SPACE space = reader->info.jpeg_color_space;
    // CMYK and YCCK files are refused here, because libjpeg cannot convert them to the RGBA that
    // startJpeg() asks for.
    return space == JCS_GRAYSCALE || space == JCS_YCbCr || space == JCS_RGB;
}

// Decodes at the smallest of 1/1, 1/2, 1/4 and 1/8 that still covers the target size.
bool startJpeg(JpegReader* reader, std::int64_t width, std::int64_t height) {
    if (setjmp(reader->error.jump)) return false;
    jpeg_decompress_struct& info = reader->info;
    // Set after the header is read, as reading it resets the output settings. This libjpeg-turbo
    // format fills the fourth byte with 255, so the rows are opaque.
    info.out_color_space = JCS_EXT_RGBA;
    // Tries 8, 4, 2, 1 and rounds up as libjpeg does. For 4000 x 3000 drawn at 1000 x 750, 1/8
    // gives 500 x 375, too small, and 1/4 gives exactly 1000 x 750. A target larger than the
    // source matches nothing and leaves the default full scale. At 1 the division gives 0, which
    // ends the loop.
    for (unsigned denominator = 8; denominator >= 1; denominator /= 2) {
        const std::int64_t scaledWidth = (info.image_width + denominator - 1) / denominator;
        const std::int64_t scaledHeight = (info.image_height + denominator - 1) / denominator;
        if (scaledWidth >= width && scaledHeight >= height) {
            info.scale_num = 1;
            info.scale_denom = denominator;
            break;
        }
    }
    info.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&info);
    // Four components per pixel are what the row buffer in draw() is sized for. For a progressive
    // image this call takes in all the scans, so much of the time goes here, watched by
    // jpegProgress().
    return jpeg_start_decompress(&info) && info.output_components == 4;
}

bool readJpegRow(JpegReader* reader, std::uint8_t* row) {
    if (setjmp(reader->error.jump)) return false;
    JSAMPROW rows[1] = {row};
    return jpeg_read_scanlines(&reader->info, rows, 1) == 1;
}

class JpegImage final : public TextureImage {
public:
    // Orientations 5 to 8 swap the sides, so the size reported is the one seen after turning: a
    // stored 4000 x 3000 image with orientation 6 is reported as 3000 x 4000.
    JpegImage(std::shared_ptr<const std::vector<std::uint8_t>> bytes, JpegHeader header)
        : TextureImage(header.orientation >= 5 ? header.height : header.width,
                       header.orientation >= 5 ? header.width : header.height),
          bytes_(std::move(bytes)), header_(header) {}

    std::optional<std::vector<std::uint8_t>> draw(std::int64_t width, std::int64_t height,
                                                  const TextureDecodeBudget& budget) const override {
        const bool turned = header_.orientation >= 5;
        // The caller's size is in the turned sense, while libjpeg and the resampler work on the
        // picture as stored. With orientation 6, a request for 300 x 400 is resampled at 400 x
        // 300, and oriented() turns the small result instead of the large source.
        const std::int64_t storedWidth = turned ? height : width;
        const std::int64_t storedHeight = turned ? width : height;
        JpegReader reader(*bytes_, &budget);
        JpegHeader header;
        if (!readJpegHeader(&reader, &header) || !startJpeg(&reader, storedWidth, storedHeight)) return std::nullopt;
        // The size after libjpeg's own scaling, not that of the header; the resampler does the
        // remaining reduction.
        const std::int64_t sourceWidth = reader.info.output_width;
        const std::int64_t sourceHeight = reader.info.output_height;
        TextureResampler resampler(sourceWidth, sourceHeight, storedWidth, storedHeight);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(sourceWidth * 4));
        for (std::int64_t y = 0; y < sourceHeight; ++y) {
            // No hasTime() here: the reader was given the budget, and jpegProgress() fails the row
            // once the time is spent.
            if (!readJpegRow(&reader, row.data())) return std::nullopt;
            resampler.addRow(row.data());  // JPEG has no alpha: already premultiplied
        }
        return oriented(resampler.finish(), storedWidth, storedHeight, header_.orientation);
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    JpegHeader header_;
};

bool withinCaps(std::int64_t width, std::int64_t height, std::int64_t maxPixels) {
    // The sides are tested first, so the product is formed only from values within maxSourceSide.
    return width >= 1 && height >= 1 && width <= TextureImage::maxSourceSide && height <= TextureImage::maxSourceSide &&
           width * height <= maxPixels;
}

std::uint32_t readU32(const std::uint8_t* p, bool little) {
    // The top byte is widened before the shift, since one from 0x80 up would otherwise move into
    // the sign bit of an int.
    return little ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24)
                  : (static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}
std::uint16_t readU16(const std::uint8_t* p, bool little) {
    return static_cast<std::uint16_t>(little ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]));
}

}  // namespace

std::unique_ptr<TextureImage> TextureImage::fromImage(std::shared_ptr<const ImportScene::Image> image) {
    if (!image || image->width < 1 || image->height < 1) return nullptr;
    // Divides instead of multiplying width * height * 4, which could overflow. A 2 x 2 image needs
    // 16 bytes: 16 / 4 / 2 is 2 rows, enough, while 15 bytes give 1 and are refused. Spare bytes
    // at the end are accepted.
    if (image->pixels.size() / 4 / static_cast<std::uint64_t>(image->width) < static_cast<std::uint64_t>(image->height)) {
        return nullptr;
    }
    return std::make_unique<MemoryImage>(std::move(image));
}

std::unique_ptr<TextureImage> TextureImage::decode(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    static constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!bytes) return nullptr;
    if (bytes->size() >= 8 && std::memcmp(bytes->data(), pngSignature, 8) == 0) {
        PngHeader header;
        {
            PngReader reader(bytes.get());
            if (!readPngHeader(&reader, &header)) return nullptr;
        }
        // Interlaced images have a cap of their own, because draw() has to hold all their pixels
        // at once.
        if (!withinCaps(header.width, header.height, header.interlaced ? maxInterlacedPixels : maxSourcePixels)) {
            return nullptr;
        }
        return std::make_unique<PngImage>(std::move(bytes), header);
    }
    if (bytes->size() >= 3 && (*bytes)[0] == 0xff && (*bytes)[1] == 0xd8 && (*bytes)[2] == 0xff) {
        JpegHeader header;
        {
            JpegReader reader(*bytes);
            if (!readJpegHeader(&reader, &header)) return nullptr;
        }
        // Progressive images share the interlaced cap: libjpeg keeps the coefficients of the whole
        // picture while it collects the scans.
        if (!withinCaps(header.width, header.height, header.progressive ? maxInterlacedPixels : maxSourcePixels)) {
            return nullptr;
        }
        return std::make_unique<JpegImage>(std::move(bytes), header);
    }
    return nullptr;
}

// Anything malformed or absent gives 1, the orientation that changes nothing, so bad metadata does
// not fail an image.
int TextureImage::exifOrientation(std::span<const std::uint8_t> app1) {
    static constexpr std::uint8_t exifTag[6] = {'E', 'x', 'i', 'f', 0, 0};
    // 14 bytes are the 6 of the tag and the 8 of the TIFF header, which covers the fixed reads
    // below.
    if (app1.size() < 14 || std::memcmp(app1.data(), exifTag, 6) != 0) return 1;
    const std::span<const std::uint8_t> tiff = app1.subspan(6);
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M') little = false;
    else return 1;
    if (readU16(tiff.data() + 2, little) != 42) return 1;
    const std::uint64_t ifd = readU32(tiff.data() + 4, little);
    // Offsets count from the start of the TIFF header. Comparing ifd with the size first keeps the
    // subtraction from wrapping; the 2 bytes are the entry count.
    if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
    const std::uint64_t entries = readU16(tiff.data() + ifd, little);
    for (std::uint64_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each after the 2-byte count: with ifd at 8, they start at 10, 22,
        // 34. The count comes from the file, so each entry is checked against the end before it is
        // read.
        const std::uint64_t at = ifd + 2 + i * 12;
        if (at + 12 > tiff.size()) return 1;
        const std::uint8_t* entry = tiff.data() + at;
        if (readU16(entry, little) != 0x0112) continue;
        if (readU16(entry + 2, little) != 3 || readU32(entry + 4, little) != 1) return 1;  // one SHORT
        // A single SHORT sits in the first two bytes of the value field in either byte order.
        const int value = readU16(entry + 8, little);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

// width and height are those of the pixels passed in; for orientations 5 to 8 the result has them
// swapped.
std::vector<std::uint8_t> TextureImage::oriented(const std::vector<std::uint8_t>& pixels, std::int64_t width,
                                                 std::int64_t height, int orientation) {
    if (orientation <= 1 || orientation > 8) return pixels;
    const bool turned = orientation >= 5;
    const std::int64_t outWidth = turned ? height : width;
    const std::int64_t outHeight = turned ? width : height;
    std::vector<std::uint8_t> out(pixels.size());
    for (std::int64_t y = 0; y < outHeight; ++y) {
        for (std::int64_t x = 0; x < outWidth; ++x) {
            // Walks the output and looks up where each pixel comes from. With orientation 6 and a
            // source 2 wide and 3 high, output (0, 0) takes source (0, 2): the bottom left corner
            // moves to the top left, a quarter turn clockwise.
            std::int64_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = width - 1 - x; break;
            case 3: sx = width - 1 - x; sy = height - 1 - y; break;
            case 4: sy = height - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = height - 1 - x; break;
            case 7: sx = width - 1 - y; sy = height - 1 - x; break;
            case 8: sx = width - 1 - y; sy = x; break;
            default: break;
            }
            std::memcpy(out.data() + (y * outWidth + x) * 4, pixels.data() + (sy * width + sx) * 4, 4);
        }
    }
    return out;
}

}  // namespace bw
