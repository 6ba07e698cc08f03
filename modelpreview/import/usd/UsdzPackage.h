// A usdz package: a zip archive whose entries are all stored (never compressed or encrypted), each
// entry's data 64-byte aligned, the first entry being the root layer. Anything else is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Expected.h"

namespace bw::Usd {

struct PackageEntry {
    std::string name;
    std::uint64_t dataOffset = 0;  // from the start of the package
    std::uint64_t size = 0;
    bool operator==(const PackageEntry&) const = default;
};

struct Package {
    std::vector<PackageEntry> entries;  // by data offset; the first is the root layer

    const PackageEntry& rootLayer() const { return entries.front(); }
    const PackageEntry* find(std::string_view name) const;
    // An asset path named by the root layer, resolved against the layer's folder inside the package;
    // none when it would leave the package or names no entry.
    const PackageEntry* resolve(std::string_view assetPath) const;
};

// folder + "/" + assetPath with "." segments dropped, or none when the result would leave folder (a ".."
// segment, an absolute path, a URL, a nested package, a backslash or NUL).
std::optional<std::string> pathInside(std::string_view folder, std::string_view assetPath);

Expected<Package, std::string> readPackage(std::span<const std::uint8_t> bytes);

}  // namespace bw::Usd
