// The usdc crate reader on hostile bytes, then composition and extraction.
#include <cstdint>
#include <span>

#include "fuzz/modelpreview/UsdFuzzing.h"
#include "modelpreview/import/usd/UsdcReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bw::UsdFuzzing::composeAndExtract(bw::Usd::readCrate(std::span(data, size)));
    return 0;
}
