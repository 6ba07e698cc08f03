/*
 * Passes the bytes and path to Usd::readModel and returns its result unchanged.
 */
#include "modelpreview/import/UsdRoad.h"

namespace bw::UsdRoad {

Expected<Usd::Model, Usd::ReadFault> readScene(std::span<const std::uint8_t> bytes, const std::filesystem::path& file) {
    return Usd::readModel(bytes, file);
}

}  // namespace bw::UsdRoad
