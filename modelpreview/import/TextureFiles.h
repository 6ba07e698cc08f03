// Texture file names come from the model file, which is untrusted: a texture is read only from inside
// the folder of the model being imported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"

namespace bw::TextureFiles {


// The scheme of URL text ("file", "https"), or none when the text does not start with one.
std::optional<std::string> scheme(std::string_view text);

struct FileURL {
    std::string path;  // percent-decoded
    std::vector<std::pair<std::string, std::string>> queryItems;
};
// The parts of a "file:" URL; none for another scheme, a host other than "localhost", or bad escapes.
std::optional<FileURL> parseFileURL(std::string_view text);
// "file://" followed by the absolute path, with the characters a URL cannot carry escaped.
std::string fileURLString(const std::filesystem::path& absolutePath);

// Opens a regular file for reading when its path, resolved (a relative one against folder), stays inside
// folder: no ".." or symbolic link may lead out of it. Anything else, or an empty folder, gives no
// descriptor, with errno telling why (EXDEV for a path that leads out of the folder).
UniqueFd openInside(const std::filesystem::path& folder, const std::filesystem::path& path);

// Reads exactly size bytes at offset; none when fewer are there.
std::optional<std::vector<std::uint8_t>> readRange(int fd, std::uint64_t offset, std::int64_t size);
// The whole file, refusing one longer than maxBytes.
std::optional<std::vector<std::uint8_t>> readAll(int fd, std::int64_t maxBytes);

}  // namespace bw::TextureFiles
