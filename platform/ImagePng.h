// Writes an image as a PNG file (straight alpha, as PNG stores it).
#pragma once

#include <filesystem>

#include "platform/Image.h"

namespace bw {

bool writePng(const Image& image, const std::filesystem::path& path);

}  // namespace bw
