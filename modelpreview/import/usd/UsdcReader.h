// The usdc ("crate") reader: versions 0.0.1 to 0.14, into one layer. Every offset, count and index is
// checked against the crate and the budget before it is used; any structural fault refuses the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "modelpreview/import/usd/UsdLayer.h"
#include "platform/Expected.h"

namespace bw::Usd {

Expected<Layer, std::string> readCrate(std::span<const std::uint8_t> bytes);

}  // namespace bw::Usd
