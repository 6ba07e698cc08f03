// Renders viewer scenes into images without a display: an OpenGL 3.3 core context on EGL's
// surfaceless platform (Mesa's software renderer where there is no GPU), a multisampled framebuffer
// resolved and read back.
//
// One renderer is used by one thread at a time; its context is current only during a snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Image.h"
#include "modelpreview/viewer/ViewerRenderer.h"
#include "modelpreview/viewer/ViewerScene.h"
#include "platform/Expected.h"

namespace bw {

class ViewerOffscreenRenderer {
public:
    // None when EGL offers no surfaceless OpenGL 3.3 core context.
    static std::unique_ptr<ViewerOffscreenRenderer> make();
    ~ViewerOffscreenRenderer();
    ViewerOffscreenRenderer(const ViewerOffscreenRenderer&) = delete;
    ViewerOffscreenRenderer& operator=(const ViewerOffscreenRenderer&) = delete;

    // An image of width x height pixels (scale 1); notDrawable when the size is not drawable, tooCostly
    // when the model would cost too much to draw.
    Expected<Image, ViewerDrawError> snapshot(const ViewerScene& scene, const ViewerNode& pointOfView,
                                              std::int64_t width, std::int64_t height, int samples);

private:
    struct Context;
    explicit ViewerOffscreenRenderer(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context_;
};

}  // namespace bw
