// Checks around the native model that the trusted validator makes on its own paths.
#pragma once

#include <string>

#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"

namespace bw::RenderGuards {

// A typed canvas batch may go to the renderer without the native model only when the vocabulary
// check passes and it neither sizes a canvas nor draws complex text: the pixel budget and the
// churn filter must see those under every policy.
bool typedCanvasBatchAllowed(const WidgetCanvasBatch& batch);

// An empty media query matches everything; "not all" matches nothing.
std::string usableMediaQuery(std::string answer);

}  // namespace bw::RenderGuards
