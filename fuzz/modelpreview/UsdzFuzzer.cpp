// A usdz package on hostile bytes: the package, its root layer, composition and extraction. The model
// path names no file, so texture URLs are made but never read.
#include <cstdint>
#include <span>

#include "fuzz/FuzzTarget.h"
#include "fuzz/modelpreview/UsdFuzzing.h"
#include "modelpreview/import/usd/UsdModel.h"

BW_FUZZ_TARGET(UsdzFuzzer) {
    const auto model = bw::Usd::readModel(std::span(data, size), "/nonexistent/model.usdz");
    if (model) bw::UsdFuzzing::extract(model->root);
    return 0;
}
