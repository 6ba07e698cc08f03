/*
 * Fills the renderer, engine and validator pools ahead of use and reports their counters as one
 * line of text. Neither function keeps state of its own: both work on the shared pools and the
 * shared renderer environment. Warm-up goes from the shared resources to the renderer pool and
 * then to the engines and validators.
 */
#include "WidgetSandbox/hosting/renderer/WidgetWarmup.h"

#include <algorithm>
#include <limits>

#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/hosting/host/EnginePool.h"
#include "WidgetSandbox/hosting/host/ValidatorPool.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"
#include "WidgetSandbox/hosting/renderer/DefaultRenderer.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPool.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::WidgetWarmup {

void prewarm(int64_t renderers, int64_t engines, int64_t validators, double width, GtkWidget* parkingView) {
    // Hosts made from here on without a renderer of their own take one from the pool filled below.
    installDefaultRenderer();
    // The results of these three calls are dropped; they are made for the work that a first use
    // does, which the first widget would otherwise wait for.
    SandboxResources::shared();
    (void)JSONValue::parse(R"({"type":"ready"})");
    (void)WidgetValidators::sharedThreadForNextValidator();
    // Comes before the renderer pool is filled, so the environment is warming by the time
    // renderers are created; a negative count is treated as zero, as in the clamp below.
    if (renderers > 0) RendererEnvironment::shared()->prewarm();

    auto& rendererPool = RendererPool::shared();
    // Width and parking view go in before the pool is filled, because the renderers are created
    // inside that call. A null view leaves an earlier one in place.
    rendererPool.width = width;
    if (parkingView) rendererPool.setParkingView(parkingView);
    // The renderer pool counts in int; a larger count than it can hold is as many as it can.
    rendererPool.prewarm(int(std::clamp<int64_t>(renderers, 0, std::numeric_limits<int>::max())));

    // These two pools take the 64-bit count as it is; only the renderer count has to be narrowed.
    EnginePool::shared().prewarm(engines);
    ValidatorPool::shared().prewarm(validators);
}

// With count 2, target 3, hits 5 and taken 6, the first part reads "renderers 2/3 (hits 5/6)".
std::string status() {
    auto& renderers = RendererPool::shared();
    auto& engines = EnginePool::shared();
    auto& validators = ValidatorPool::shared();
    auto n = [](auto value) { return std::to_string(value); };
    return "pools: renderers " + n(renderers.count()) + "/" + n(renderers.targetSize()) + " (hits " +
           n(renderers.hits()) + "/" + n(renderers.taken()) + "), engines " + n(engines.count()) + "/" +
           n(engines.targetSize()) + " (hits " + n(engines.hits()) + "/" + n(engines.taken()) + "), validators " +
           n(validators.count()) + "/" + n(validators.targetSize()) + " (hits " + n(validators.hits()) + "/" +
           n(validators.taken()) + ", recycled " + n(validators.recycled()) + "), rule list " +
           RendererEnvironment::shared()->ruleListSource();
}

}  // namespace bw::WidgetWarmup
