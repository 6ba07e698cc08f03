// The optional interfaces a renderer may add beside `Renderer`, found once when the host takes the
// renderer. They are not derived from `Renderer`: an application's renderer opts in by also
// inheriting one or both, so the host can only find them at run time. This is the one place that
// looks; the rest of the host asks these pointers, which live as long as the renderer they point into.
#pragma once

#include "WidgetSandbox/hosting/host/Renderer.h"

namespace bw {

struct RendererCapabilities {
    TaskRenderer* task = nullptr;
    ScheduledRenderer* scheduled = nullptr;

    static RendererCapabilities of(Renderer& renderer) {
        return {dynamic_cast<TaskRenderer*>(&renderer), dynamic_cast<ScheduledRenderer*>(&renderer)};
    }
};

}  // namespace bw
