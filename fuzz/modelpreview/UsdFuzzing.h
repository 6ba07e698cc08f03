// What every USD fuzz target does after its reader: apply the layer's arcs, compose it and extract the
// graph, reading no texture. Any result is fine; a crash, an over-read or an unbounded allocation is not.
#pragma once

#include <cstdlib>

#include "modelpreview/import/ModelPreviewExtractor.h"
#include "modelpreview/import/usd/UsdArcs.h"
#include "modelpreview/import/usd/UsdComposer.h"

namespace bw::UsdFuzzing {

inline void extract(const std::shared_ptr<ImportScene::Node>& scene) {
    if (!scene) return;
    const auto limits = ModelPreviewLimits::standard();
    auto payload = ModelPreviewExtractor::extract(*scene, limits, std::filesystem::path());
    if (payload && payload->validate(limits)) std::abort();
}

inline void composeAndExtract(const Expected<Usd::Layer, std::string>& layer) {
    if (!layer) return;
    const auto noTexture = [](const std::string&) -> ImportScene::MaterialContents { return std::monostate(); };
    if (Usd::hasArcs(*layer)) {
        const auto applied = Usd::applyArcs(*layer);
        if (!applied) return;
        const auto scene = Usd::compose(*applied, noTexture);
        if (scene) extract(*scene);
        return;
    }
    const auto scene = Usd::compose(*layer, noTexture);
    if (scene) extract(*scene);
}

}  // namespace bw::UsdFuzzing
