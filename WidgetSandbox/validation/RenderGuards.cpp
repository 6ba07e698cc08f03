/*
 * Two stateless checks: a batch's vocabulary is tested before its words are searched for canvas
 * sizes, and a blank media answer becomes a query matching nothing.
 */
#include "WidgetSandbox/validation/RenderGuards.h"

#include "WidgetSandbox/protocol/CanvasWords.h"

namespace bw::RenderGuards {

bool typedCanvasBatchAllowed(const WidgetCanvasBatch& batch) {
    return CanvasWords::check(batch) && CanvasWords::canvasSizes(batch.words()).empty() &&
           CanvasWords::complexTexts(batch).empty();
}

std::string usableMediaQuery(std::string answer) {
    if (answer.find_first_not_of(" \t\n\f\r") == std::string::npos) return "not all";
    return answer;
}

}  // namespace bw::RenderGuards
