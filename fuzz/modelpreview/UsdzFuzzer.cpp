// A usdz package on hostile bytes: the package, its root layer, composition and extraction. The model
// path names no file, so texture URLs are made but never read.
#include <cstdint>
#include <span>

#include "fuzz/modelpreview/UsdFuzzing.h"
#include "modelpreview/import/usd/UsdModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto model = bw::Usd::readModel(std::span(data, size), "/nonexistent/model.usdz");
    if (model) bw::UsdFuzzing::extract(model->root);
    return 0;
}
