// A canvas resize found in a canvas batch: what the canvas measurement hands to the validator.
#pragma once

#include <cstdint>

namespace bw {

struct CanvasResize {
    int64_t index = 0;   // ordinal of the resize command within its batch, from 0
    int64_t offset = 0;  // word index of the command's first word
    double width = 0;    // finite, 0 ... 16384
    double height = 0;   // finite, 0 ... 16384

    bool operator==(const CanvasResize&) const = default;
};

}  // namespace bw
