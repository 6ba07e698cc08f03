// The USD road: the USD family (usdz, usdc, usda) read by our own reader in usd/, from the bytes the
// importer read once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "modelpreview/import/usd/UsdModel.h"
#include "platform/Expected.h"

namespace bw::UsdRoad {

// The scene and what it names but was not followed, or why the bytes could not be read this way. file is
// where the bytes came from, for the textures beside or inside it.
Expected<Usd::Model, Usd::ReadFault> readScene(std::span<const std::uint8_t> bytes, const std::filesystem::path& file);

}  // namespace bw::UsdRoad
