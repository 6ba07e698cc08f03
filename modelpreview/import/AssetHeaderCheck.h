// Counts in a model file's header decide what assimp allocates before it reads the body. These checks
// run first and refuse a file whose counts its size cannot hold.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace bw::AssetHeaderCheck {

// Binary STL: the triangle count at byte 80 must match the file size exactly (84 + 50 per triangle), in
// 64-bit arithmetic; a count that matches only modulo 2^32 is refused. Text STL has no counts.
bool stlPlausible(std::span<const std::uint8_t> bytes);

// PLY: the header must parse, and every element's records, at their smallest size, must fit the bytes
// after the header; every list count in the body must fit the bytes that remain.
bool plyPlausible(std::span<const std::uint8_t> bytes);

// By extension ("stl", "ply"); other formats carry no counts and pass.
bool plausible(std::string_view extension, std::span<const std::uint8_t> bytes);

}  // namespace bw::AssetHeaderCheck
