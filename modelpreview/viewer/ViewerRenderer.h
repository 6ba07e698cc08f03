// Draws a viewer scene with OpenGL 3.3 core into the framebuffer bound at the time of the call.
// Belongs to one GL context, which must be current for every call including destruction; meshes
// and textures go to the GPU on first use and are dropped once their geometry or image is gone.
//
// Shading, in the camera's space: ambient plus directional lights (light intensity 1000 is the
// light's full colour) for the lambert, blinn, phong and physically based models, the latter with
// metalness and roughness and the scene's lighting environment (a latitude gradient image, sampled by
// elevation in world space); constant shows the diffuse colour unlit. Colours are sRGB, lit in linear
// light; output is premultiplied. Transparent materials are blended after the opaque ones, back to
// front; double-sided ones are not culled.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "modelpreview/viewer/ViewerScene.h"

namespace bw {

class ViewerRenderer {
public:
    // None when the context cannot compile the shaders.
    static std::unique_ptr<ViewerRenderer> make();
    ~ViewerRenderer();
    ViewerRenderer(const ViewerRenderer&) = delete;
    ViewerRenderer& operator=(const ViewerRenderer&) = delete;

    // `pointOfView` carries the camera (a default one when it has none).
    void render(const ViewerScene& scene, const ViewerNode& pointOfView, int width, int height);

private:
    struct GpuMesh;
    struct GpuTexture;
    ViewerRenderer() = default;

    GpuMesh& mesh(const std::shared_ptr<const ViewerGeometry>& geometry);
    unsigned texture(const std::shared_ptr<const Image>& image, bool environment);
    void collectGarbage();

    unsigned program_ = 0;
    std::unordered_map<const ViewerGeometry*, std::unique_ptr<GpuMesh>> meshes_;
    std::unordered_map<const Image*, std::unique_ptr<GpuTexture>> textures_;
};

}  // namespace bw
