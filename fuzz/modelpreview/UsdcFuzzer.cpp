// The usdc crate reader on hostile bytes, then composition and extraction.
#include <cstdint>
#include <span>

#include "fuzz/FuzzTarget.h"
#include "fuzz/modelpreview/UsdFuzzing.h"
#include "modelpreview/import/usd/UsdcReader.h"

BW_FUZZ_TARGET(UsdcFuzzer) {
    bw::UsdFuzzing::composeAndExtract(bw::Usd::readCrate(std::span(data, size)));
    return 0;
}
