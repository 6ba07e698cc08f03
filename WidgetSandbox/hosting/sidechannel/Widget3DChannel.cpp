/*
 * Ties a widget page's numbered surfaces to the renderer that shows them. Once connected, the
 * renderer calls in with a token, which is parsed to a number that finds the surface and its
 * layer; a layer is made on first request and kept. Surfaces, layers and the visible and destroyed
 * flags share one lock, and apart from making a layer, surfaces are called with it released.
 * Destroying is final: the maps are emptied under the lock, then the surfaces are torn down and
 * the renderer is detached in its own context.
 */
#include "WidgetSandbox/hosting/sidechannel/Widget3DChannel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/MainQueue.h"

namespace bw {
namespace {

// Channels by registry number. Nothing registers in this build, but a channel that has a number
// leaves the registry when it is destroyed or released. Never locked while a channel's lock is held.
struct Registry {
    std::mutex lock;
    // Held weakly, so a registered channel can still be released and reach its destructor, which
    // removes the entry.
    std::map<std::int32_t, std::weak_ptr<Widget3DChannel>> channels;
};

// The registry is never deleted, so a channel released during program exit can still lock it.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// A negative number means not registered. Destroying a channel sets its number to -1, so its
// destructor then does nothing here.
void unregisterChannel(std::int32_t magic) {
    if (magic < 0) return;
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.channels.erase(magic);
}

}  // namespace

std::shared_ptr<Widget3DChannel> Widget3DChannel::make(std::shared_ptr<Widget3DBackend> backend,
                                                       std::int64_t maxSurfaces,
                                                       std::int64_t maxBytesPerCall) {
    // The channel must be owned by a shared pointer, because connecting it relies on
    // weak_from_this.
    return std::shared_ptr<Widget3DChannel>(
        new Widget3DChannel(std::move(backend), maxSurfaces, maxBytesPerCall));
}

// Limits are forced into range: 20 surfaces become 16 and -1 becomes 0. A caller can lower the
// byte limit but not raise it above the default.
Widget3DChannel::Widget3DChannel(std::shared_ptr<Widget3DBackend> backend, std::int64_t maxSurfaces,
                                 std::int64_t maxBytesPerCall)
    : maxSurfaces_(std::clamp<std::int64_t>(maxSurfaces, 0, 16)),
      maxBytesPerCall_(std::clamp<std::int64_t>(maxBytesPerCall, 0, defaultMaxBytesPerCall)),
      backend_(std::move(backend)) {}

// Only the registry entry is dropped here; unbinding surfaces and clearing the renderer's hooks
// happen in destroy.
Widget3DChannel::~Widget3DChannel() { unregisterChannel(magic_); }

std::optional<std::int64_t> Widget3DChannel::surfaceNumber(std::string_view token) {
    // Seven characters at most keep the value far inside 64 bits, so the parse below cannot
    // overflow.
    if (token.empty() || token.size() > 7) return std::nullopt;
    std::string_view digits = token;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (token.front() == '-') value = -value;
    // Comparing with the number's own spelling leaves one token per surface: "7" gives 7, while
    // "07" and "+7" are refused.
    if (value < 1 || value > maxToken || std::to_string(value) != token) return std::nullopt;
    return value;
}

bool Widget3DChannel::isDestroyed() const {
    std::lock_guard guard(lock_);
    return destroyed_;
}

std::int64_t Widget3DChannel::surfaceCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(surfaces_.size());
}

std::shared_ptr<Widget3DSurface> Widget3DChannel::surface(std::int64_t number) const {
    std::lock_guard guard(lock_);
    auto it = surfaces_.find(number);
    return it == surfaces_.end() ? nullptr : it->second;
}

// Returns a copy, so the handler is called after the lock is released, as install does.
Renderer::DiagHandler Widget3DChannel::onDiag() const {
    std::lock_guard guard(lock_);
    return onDiag_;
}

void Widget3DChannel::setOnDiag(Renderer::DiagHandler handler) {
    std::lock_guard guard(lock_);
    onDiag_ = std::move(handler);
}

void Widget3DChannel::install(QuickJSContext&) {
    if (auto diag = onDiag()) diag("3d", "not available in release builds");
}

// A renderer that cannot host surfaces is ignored, and so is a connection made after destroy.
void Widget3DChannel::connect(std::shared_ptr<Renderer> connected) {
    auto renderer = std::dynamic_pointer_cast<SurfaceHostingRenderer>(connected);
    if (!renderer) return;
    {
        std::lock_guard guard(lock_);
        if (destroyed_) return;
        renderer_ = renderer;
    }
    // The hooks hold the channel weakly, so the renderer does not keep it alive; a call after it
    // is gone yields no layer or does nothing.
    std::weak_ptr<Widget3DChannel> weak = weak_from_this();
    renderer->onSurfaceChange = [weak](const std::string& token, bool visible, double width,
                                       double height, double scale) {
        if (auto channel = weak.lock()) channel->surfaceChanged(token, visible, width, height, scale);
    };
    renderer->layerForSurface = [weak](const std::string& token) -> std::shared_ptr<SurfaceLayer> {
        auto channel = weak.lock();
        return channel ? channel->layerFor(token) : nullptr;
    };
}

std::shared_ptr<SurfaceLayer> Widget3DChannel::layerFor(const std::string& token) {
    const auto number = surfaceNumber(token);
    if (!number) return nullptr;
    std::lock_guard guard(lock_);
    auto found = surfaces_.find(*number);
    if (found == surfaces_.end() || destroyed_) return nullptr;
    auto& layer = layers_[*number];
    // Made under the lock, so two requests for one token cannot create two layers. If none could
    // be made, the empty entry lets the next request try again.
    if (!layer) layer = found->second->makeLayer();
    return layer;
}

void Widget3DChannel::surfaceChanged(const std::string& token, bool visible, double width,
                                     double height, double scale) {
    const auto number = surfaceNumber(token);
    if (!number) return;
    // Strong references are taken under the lock and used after it, so the surface stays alive
    // through the calls below.
    std::shared_ptr<Widget3DSurface> surface;
    std::shared_ptr<SurfaceLayer> layer;
    bool shown;
    {
        std::lock_guard guard(lock_);
        auto found = surfaces_.find(*number);
        if (found == surfaces_.end()) return;
        surface = found->second;
        if (auto l = layers_.find(*number); l != layers_.end()) layer = l->second;
        shown = visible && visible_ && !destroyed_;
    }
    // A size of 300 by 0.5, a zero scale or a NaN hides the surface instead of reaching its
    // layout.
    const bool sized = std::isfinite(width) && std::isfinite(height) && width >= 1 && height >= 1 &&
                       std::isfinite(scale) && scale > 0;
    if (layer && shown && sized) {
        // Layout comes before unhiding, so the surface does not appear at its old size.
        surface->layout(layer, width, height, scale);
        surface->setHidden(false);
    } else {
        surface->setHidden(true);
    }
}

// Hiding acts at once, while showing only records the flag: a surface reappears with its next
// change report that passes the checks in surfaceChanged.
void Widget3DChannel::setVisible(bool visible) {
    std::vector<std::shared_ptr<Widget3DSurface>> surfaces;
    {
        std::lock_guard guard(lock_);
        visible_ = visible;
        for (const auto& [number, s] : surfaces_) surfaces.push_back(s);
    }
    if (!visible)
        for (const auto& s : surfaces) s->setHidden(true);
}

void Widget3DChannel::destroy() {
    std::vector<std::shared_ptr<Widget3DSurface>> surfaces;
    std::vector<std::shared_ptr<SurfaceLayer>> layers;
    std::int32_t magic = -1;
    std::shared_ptr<SurfaceHostingRenderer> renderer;
    {
        std::lock_guard guard(lock_);
        // The flag is tested and set under one lock, so of several calls only the first tears
        // anything down.
        if (destroyed_) return;
        destroyed_ = true;
        for (const auto& [number, s] : surfaces_) surfaces.push_back(s);
        surfaces_.clear();
        for (const auto& [number, l] : layers_) layers.push_back(l);
        layers_.clear();
        magic = std::exchange(magic_, -1);
        renderer = renderer_.lock();
        renderer_.reset();
    }
    unregisterChannel(magic);

    std::lock_guard calls(callLock_);
    // Works on copies with the state lock free, so a surface may query the channel meanwhile; it
    // finds it destroyed and empty. The binding is released before the surface is told to end.
    for (const auto& s : surfaces) {
        s->clearBinding();
        s->destroy("destroyed");
    }
    // Owns the renderer and layers rather than the channel, so it can run after the channel is
    // gone. Hooks are cleared first, so no new layer is requested while the old ones are removed.
    auto detach = [renderer, layers = std::move(layers)] {
        if (renderer) {
            renderer->layerForSurface = nullptr;
            renderer->onSurfaceChange = nullptr;
        }
        for (const auto& l : layers) l->removeFromSuperlayer();
    };
    // The hooks and layers belong to the renderer's context.
    auto* scheduled = dynamic_cast<ScheduledRenderer*>(renderer.get());
    // A renderer with its own scheduling gets the detach in its context, in place when already
    // there. One lacking either scheduling function, or already gone, falls back to the main
    // thread.
    if (scheduled && scheduled->scheduleIsCurrent && scheduled->scheduleAsync) {
        if (scheduled->scheduleIsCurrent())
            detach();
        else
            scheduled->scheduleAsync(std::move(detach));
    } else if (isMainThread()) {
        detach();
    } else {
        MainQueue::shared()->async(std::move(detach));
    }
}

}  // namespace bw
