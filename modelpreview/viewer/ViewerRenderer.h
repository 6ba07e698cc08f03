// Draws a viewer scene with OpenGL 3.3 core into the framebuffer bound at the time of the call.
// Belongs to one GL context, which must be current for every call including destruction; meshes
// and textures go to the GPU on first use and are dropped once their geometry or image is gone.
//
// Shading, in the camera's space: every lit model (lambert, blinn, phong, physically based) takes one
// physically based path with the material's metalness and roughness, ambient plus directional lights
// (light intensity 1000 is the light's full colour) and the scene's lighting environment (a latitude
// gradient image, sampled by elevation in world space); constant shows the diffuse colour unlit. Lit
// colours are scaled by the scene's exposure and rolled off towards white above a knee instead of
// clipping. Colours are sRGB, lit in linear light; output is premultiplied, over the scene's backdrop
// when it has one. Transparent materials are blended after the opaque ones, back to front;
// double-sided ones are not culled.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "modelpreview/viewer/ViewerScene.h"
#include "platform/Expected.h"

namespace bw {

enum class ViewerDrawError {
    notDrawable,  // no frame could be made (size, context)
    tooCostly,    // the model would cost too much to draw
};
// A text for the person looking at the view.
std::string_view describe(ViewerDrawError error);

class ViewerRenderer {
public:
    // None when the context cannot compile the shaders.
    static std::unique_ptr<ViewerRenderer> make();
    ~ViewerRenderer();
    ViewerRenderer(const ViewerRenderer&) = delete;
    ViewerRenderer& operator=(const ViewerRenderer&) = delete;

    // A frame may shade at most this many times the view's pixels: one draw call cannot be stopped once
    // issued, and a software renderer shading a few hundred thousand overlapping screen-sized triangles
    // would hold the view for minutes.
    static constexpr double maxOverdraw = 64;

    // `pointOfView` carries the camera (a default one when it has none). A frame over maxOverdraw shows
    // only the backdrop and answers tooCostly.
    Expected<void, ViewerDrawError> render(const ViewerScene& scene, const ViewerNode& pointOfView, int width, int height);

    // What the frame would shade, counted on the CPU without a GL context.
    static double estimatedFragments(const ViewerScene& scene, const ViewerNode& pointOfView, int width, int height);

private:
    struct GpuMesh;
    struct GpuTexture;
    ViewerRenderer() = default;

    GpuMesh& mesh(const std::shared_ptr<const ViewerGeometry>& geometry);
    unsigned texture(const std::shared_ptr<const Image>& image, bool environment);
    void collectGarbage();
    void drawBackdrop(const ViewerBackdrop& backdrop);

    unsigned program_ = 0;
    unsigned backdropProgram_ = 0;
    unsigned emptyVertexArray_ = 0;
    std::unordered_map<const ViewerGeometry*, std::unique_ptr<GpuMesh>> meshes_;
    std::unordered_map<const Image*, std::unique_ptr<GpuTexture>> textures_;
};

}  // namespace bw
