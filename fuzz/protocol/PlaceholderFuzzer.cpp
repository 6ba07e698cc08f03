// Canvas placeholder scanning and expansion over arbitrary op JSON text.
#include <cstdint>
#include <cstdlib>

#include "WidgetSandbox/protocol/CanvasWords.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzTarget.h"

using bw::fuzz::require;

BW_FUZZ_TARGET(PlaceholderFuzzer) {
    static const bw::StagedCanvasBatches staged{
        {0, bw::WidgetCanvasBatch({0, 0, 0, 1, 0, 2}, {"lineTo"})},
        {1, bw::WidgetCanvasBatch({0, -1, 0, 0}, {})},
        {7, bw::WidgetCanvasBatch({9, 0, 0, 0}, {})},
    };
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto found = bw::CanvasWords::placeholders(text);
    size_t last = 0;
    for (const auto& p : found) {
        require(p.range.lower >= last && p.range.upper <= size && text[p.range.lower] == '{' &&
                text[p.range.upper - 1] == '}');
        last = p.range.upper;
    }
    std::string expanded = bw::CanvasWords::expandPlaceholders(text, staged);
    if (found.empty()) require(expanded == text);
    // Valid op JSON stays valid: a placeholder can only stand where an object does.
    if (bw::JSONValue::parse(text)) require(bw::JSONValue::parse(expanded).has_value());
    if (auto only = bw::CanvasWords::canvasOnlyBatches(text, staged)) require(only->size() == found.size());
    return 0;
}
