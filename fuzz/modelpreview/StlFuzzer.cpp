// The STL reader on hostile bytes, binary or text, then extraction. Any result is fine; a crash, an
// over-read or an allocation beyond what the file and the limits allow is not.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzTarget.h"
#include "modelpreview/import/ModelPreviewExtractor.h"
#include "modelpreview/import/StlReader.h"

BW_FUZZ_TARGET(StlFuzzer) {
    const auto limits = bw::ModelPreviewLimits::standard();
    auto objects = bw::StlReader::topLevelObjects(std::span(data, size), limits);
    if (!objects) return 0;
    bw::ImportScene::Node root;
    root.children = std::move(*objects);
    auto payload = bw::ModelPreviewExtractor::extract(root, limits, std::filesystem::path());
    if (payload && payload->validate(limits)) std::abort();
    return 0;
}
