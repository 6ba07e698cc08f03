// What a renderer offers when its page can host native layers, and what the application supplies:
// the layer that shows a surface and the surfaces themselves. No renderer of this library hosts
// layers; the client application brings one (a `Renderer` that is also a `SurfaceHostingRenderer`).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace bw {

// A native layer placed in a widget's page (the application decides what it draws).
class SurfaceLayer {
public:
    virtual ~SurfaceLayer() = default;
    virtual void removeFromSuperlayer() = 0;
};

class SurfaceHostingRenderer {
public:
    virtual ~SurfaceHostingRenderer() = default;

    // The page asks for the layer of the surface named by a token; setting none stops the calls.
    std::function<std::shared_ptr<SurfaceLayer>(const std::string& token)> layerForSurface;
    // A surface element's visibility, size (points) or scale changed.
    std::function<void(const std::string& token, bool visible, double width, double height,
                       double scale)>
        onSurfaceChange;
};

class Widget3DSurface {
public:
    virtual ~Widget3DSurface() = default;

    // Lets go of whatever binds the surface to its channel; called when the channel is destroyed.
    virtual void clearBinding() = 0;
    virtual std::shared_ptr<SurfaceLayer> makeLayer() = 0;
    virtual void layout(const std::shared_ptr<SurfaceLayer>& layer, double width, double height,
                        double scale) = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual void destroy(const std::string& reason) = 0;
};

// The application's 3D backend; the channel only keeps it alive.
class Widget3DBackend {
public:
    virtual ~Widget3DBackend() = default;
};

}  // namespace bw
