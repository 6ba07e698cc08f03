// The scene in which the viewer shows a model: a neutral grey backdrop for the appearance (and, in the dark one, for
// how light the model is), a clone of the model on a
// turntable, a camera placed by an orbit, and a light rig hanging under the camera (so every rig
// lights the model from the same directions relative to the viewer), with a grey gradient as the
// lighting environment. The same stage renders still snapshots.
//
// A stage is used from one thread at a time; the environment images are shared by every stage of
// the process, one per appearance, made once under a lock.
#pragma once

#include <memory>
#include <optional>

#include "modelpreview/ModelPreviewOrbit.h"
#include "platform/Image.h"
#include "modelpreview/viewer/ModelPreviewLighting.h"
#include "modelpreview/viewer/ModelPreviewModel.h"
#include "modelpreview/viewer/ViewerOffscreenRenderer.h"
#include "modelpreview/viewer/ViewerScene.h"

namespace bw {

class ModelPreviewStage {
public:
    ModelPreviewStage(const ModelPreviewModel& model, const ModelPreviewOrbit& orbit, ModelPreviewLighting lighting,
                      bool isDark);

    const ViewerScene& scene() const { return scene_; }
    const std::shared_ptr<ViewerNode>& cameraNode() const { return cameraNode_; }
    const std::shared_ptr<ViewerNode>& turntable() const { return turntable_; }
    const std::shared_ptr<ViewerNode>& lightsNode() const { return lightsNode_; }
    ModelPreviewLighting lighting() const { return lighting_; }
    bool isDark() const { return isDark_; }

    void apply(const ModelPreviewOrbit& orbit);
    // Nothing when both equal the current ones.
    void update(ModelPreviewLighting lighting, bool isDark);

    // The model under the studio rig, framed for a view of width x height points, rendered at `scale`
    // pixels per point with 4x multisampling; notDrawable when a side is below 1 point or nothing could be
    // drawn, tooCostly when the model would cost too much to draw.
    static Expected<Image, ViewerDrawError> renderSnapshot(const ModelPreviewModel& model, double width,
                                                           double height, double scale, bool isDark,
                                                           ViewerOffscreenRenderer& renderer);

    // 256 x 128, darkest along the bottom edge; one per appearance for the whole process.
    static std::shared_ptr<const Image> environmentImage(bool isDark);

private:
    void rebuildLights();

    ViewerScene scene_;
    std::shared_ptr<ViewerNode> cameraNode_ = ViewerNode::make();
    std::shared_ptr<ViewerNode> turntable_ = ViewerNode::make();
    std::shared_ptr<ViewerNode> lightsNode_ = ViewerNode::make();
    ModelPreviewLighting lighting_;
    bool isDark_;
    float surfaceLuminance_;
};

}  // namespace bw
