// Counts in a model file's header decide what assimp allocates before it reads the body. These checks
// run first and refuse a file whose counts its size cannot hold.
#pragma once

#include <cstdint>
#include <optional>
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

// What assimp builds one item at a time before any limit of ours runs, counted from the bytes: faces
// (polygons, lines and points), the triangles their fans make, and their corners. Overcounting is the
// safe side: a count only ever refuses a file.
struct ItemCounts {
    std::uint64_t faces = 0;
    std::uint64_t triangles = 0;
    std::uint64_t corners = 0;
    std::uint64_t meshes = 0;  // OBJ only: the meshes its groups and materials split the faces into
    bool operator==(const ItemCounts&) const = default;
};

// By extension, none when the file is not plausible. OBJ: its face, line and point statements. Binary
// STL: its triangle count. PLY: its vertex index lists (faces and strips). Text STL carries none.
std::optional<ItemCounts> itemCounts(std::string_view extension, std::span<const std::uint8_t> bytes);

// Whether material libraries, together, declare at most maxMaterials distinct materials: assimp builds
// every declared one before the extractor counts the used ones.
bool materialsWithin(std::span<const std::span<const std::uint8_t>> libraries, std::uint64_t maxMaterials);

}  // namespace bw::AssetHeaderCheck
