// The 3D side channel of one widget: maps numbered surfaces that the application supplies to places
// in the widget's page, through a renderer that hosts native layers. The scripting half is refused
// in this build: `install` reports "3d" / "not available in release builds" and leaves the context
// alone, so no surface is ever added and every lookup finds nothing. The renderer-facing half works
// over those (empty) tables.
//
// Threads: `lock` guards the tables and flags and is held only for lookups (and `makeLayer`);
// surface calls run outside it. Renderer hooks arrive on the renderer's context; the detach step of
// `destroy` runs there too (or on the main thread). The channel holds its renderer weakly and the
// renderer's hooks hold the channel weakly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/hosting/host/Renderer.h"
#include "WidgetSandbox/hosting/sidechannel/SurfaceHostingRenderer.h"

namespace bw {

class Widget3DChannel final : public WidgetSideChannel,
                              public std::enable_shared_from_this<Widget3DChannel> {
public:
    static constexpr std::int64_t defaultMaxSurfaces = 4;
    static constexpr std::int64_t maxArguments = 16;
    static constexpr std::int64_t defaultMaxBytesPerCall = 64 * 1024 * 1024;
    static constexpr std::int64_t maxToken = 1000000;

    // The limits are clamped to 0...16 surfaces and 0...64 MiB per call.
    static std::shared_ptr<Widget3DChannel> make(std::shared_ptr<Widget3DBackend> backend,
                                                 std::int64_t maxSurfaces = defaultMaxSurfaces,
                                                 std::int64_t maxBytesPerCall = defaultMaxBytesPerCall);
    ~Widget3DChannel();
    Widget3DChannel(const Widget3DChannel&) = delete;
    Widget3DChannel& operator=(const Widget3DChannel&) = delete;

    // The surface number a page token names: canonical decimal of 1...maxToken, at most 7 bytes.
    static std::optional<std::int64_t> surfaceNumber(std::string_view token);

    std::int64_t maxSurfaces() const { return maxSurfaces_; }
    std::int64_t maxBytesPerCall() const { return maxBytesPerCall_; }
    bool isDestroyed() const;
    std::int64_t surfaceCount() const;
    std::shared_ptr<Widget3DSurface> surface(std::int64_t number) const;

    Renderer::DiagHandler onDiag() const override;
    void setOnDiag(Renderer::DiagHandler handler) override;
    void install(QuickJSContext& context) override;
    // Hooks a renderer that hosts layers; any other renderer is left alone.
    void connect(std::shared_ptr<Renderer> renderer) override;
    void setVisible(bool visible) override;
    void destroy() override;

    // What the renderer's hooks run.
    std::shared_ptr<SurfaceLayer> layerFor(const std::string& token);
    void surfaceChanged(const std::string& token, bool visible, double width, double height,
                        double scale);

private:
    Widget3DChannel(std::shared_ptr<Widget3DBackend> backend, std::int64_t maxSurfaces,
                    std::int64_t maxBytesPerCall);

    const std::int64_t maxSurfaces_;
    const std::int64_t maxBytesPerCall_;
    std::recursive_mutex callLock_;
    const std::shared_ptr<Widget3DBackend> backend_;

    mutable std::mutex lock_;
    std::map<std::int64_t, std::shared_ptr<Widget3DSurface>> surfaces_;
    std::map<std::int64_t, std::shared_ptr<SurfaceLayer>> layers_;
    bool visible_ = true;
    bool destroyed_ = false;
    std::int32_t magic_ = -1;  // number in the process-wide registry; -1: not registered
    std::weak_ptr<SurfaceHostingRenderer> renderer_;
    Renderer::DiagHandler onDiag_;
};

}  // namespace bw
