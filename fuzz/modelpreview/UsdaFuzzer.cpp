// The usda reader on hostile text, then composition and extraction.
#include <cstdint>
#include <string_view>

#include "fuzz/modelpreview/UsdFuzzing.h"
#include "modelpreview/import/usd/UsdaReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bw::UsdFuzzing::composeAndExtract(bw::Usd::readText(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
