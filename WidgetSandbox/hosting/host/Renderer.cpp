/*
 * Default behaviour for renderers that override nothing here: batches and paint limits become JSON
 * text.
 */
#include "WidgetSandbox/hosting/host/Renderer.h"

#include <algorithm>

namespace bw {

void Renderer::sendOps(const std::vector<WidgetOp>& ops) {
    send("{\"type\":\"ops\",\"ops\":" + WidgetOp::json(ops) + "}");
}

void Renderer::snapshot(SnapshotCompletion completion) {
    if (completion) completion(std::nullopt);
}

void Renderer::limitExceeded(WidgetPaintLimit limit, int64_t count) {
    // The handler is returned by value, so this copy stays callable even if the call replaces it.
    auto handler = onMessage();
    if (!handler) return;
    handler("{\"type\":\"limit\",\"code\":\"" + std::string(rawValue(limit)) +
            "\",\"count\":" + std::to_string(std::max<int64_t>(count, 0)) + "}");
}

}  // namespace bw
