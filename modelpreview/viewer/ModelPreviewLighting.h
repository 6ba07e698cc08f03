// The stage's light rigs.
#pragma once

#include <cstdint>
#include <optional>

namespace bw {

// The values must run from 0 without gaps: fromRawValue() checks them as a range and next() counts
// modulo 3.
enum class ModelPreviewLighting { studio = 0, soft = 1, dramatic = 2 };

namespace ModelPreviewLightings {

inline constexpr ModelPreviewLighting all[] = {ModelPreviewLighting::studio, ModelPreviewLighting::soft,
                                               ModelPreviewLighting::dramatic};

// The range is tested on the 64-bit value before the cast, so -1 or 3 gives none.
inline std::optional<ModelPreviewLighting> fromRawValue(std::int64_t rawValue) {
    if (rawValue < 0 || rawValue > 2) return std::nullopt;
    return ModelPreviewLighting(rawValue);
}

// studio, soft, dramatic, and round again.
inline ModelPreviewLighting next(ModelPreviewLighting lighting) {
    return ModelPreviewLighting((int(lighting) + 1) % 3);
}

}  // namespace ModelPreviewLightings

}  // namespace bw
