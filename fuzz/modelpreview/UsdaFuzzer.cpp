// The usda reader on hostile text, then composition and extraction.
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzTarget.h"
#include "fuzz/modelpreview/UsdFuzzing.h"
#include "modelpreview/import/usd/UsdaReader.h"

BW_FUZZ_TARGET(UsdaFuzzer) {
    bw::UsdFuzzing::composeAndExtract(bw::Usd::readText(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
