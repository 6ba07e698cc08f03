#include "modelpreview/viewer/ModelPreviewStage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

namespace bw {

namespace {

struct DirectionalLight {
    float intensity;
    Float3 eulerAngles;  // radians; about x, then y, then z
};

struct Rig {
    float ambientIntensity;
    float environmentIntensity;
    std::vector<DirectionalLight> lights;
};

constexpr float pi = float(3.141592653589793);

const Rig& rig(ModelPreviewLighting lighting) {
    static const Rig studio{280, 1.2f, {{900, {-0.6f, -0.5f, 0}}, {380, {-0.2f, 0.9f, 0}}, {300, {-0.5f, pi, 0}}}};
    static const Rig soft{620, 1.6f, {{450, {-0.4f, -0.3f, 0}}}};
    static const Rig dramatic{90, 0.5f, {{1400, {-0.3f, -1.2f, 0}}, {220, {-0.4f, 2.6f, 0}}}};
    switch (lighting) {
    case ModelPreviewLighting::studio: return studio;
    case ModelPreviewLighting::soft: return soft;
    case ModelPreviewLighting::dramatic: return dramatic;
    }
    return studio;
}

// The rigs' intensities add up to far more than white on a white matte surface (the studio rig to about
// three times white), so every rig is seen through one exposure: the brightest rig's whole light (its
// ambient, its lighting environment at the gradient's brightest, every directional light at once) lands
// a white matte surface at whiteLevel, below white. The rigs keep their strengths relative to each other.
constexpr float whiteLevel = 0.85f;

float exposure() {
    float brightest = 0;
    for (auto lighting : ModelPreviewLightings::all) {
        const Rig& r = rig(lighting);
        float total = r.ambientIntensity / 1000 + r.environmentIntensity;  // the gradient's top is white
        for (const auto& light : r.lights) total += light.intensity / 1000;
        brightest = std::max(brightest, total);
    }
    return whiteLevel / brightest;
}

// Below this mean surface luminance (linear; a mid grey of about sRGB 0.54) a model in the dark
// appearance renders darker than halfway between the two dark backdrops below.
constexpr float darkSurface = 0.25f;

// A neutral grey behind the model, lighter at the top. In the light appearance a light grey, which white
// and dark models both stand out from. The dark appearance's dimmer environment leaves dark and mid-grey
// models nearly black, so no one dark grey suits every model: a light model stands on a near-black
// stage, a dark one on a graphite one, each about as far from the model as a white model's backdrop is.
ViewerBackdrop backdrop(bool isDark, float surfaceLuminance) {
    if (!isDark) return ViewerBackdrop{{0.93f, 0.93f, 0.93f}, {0.77f, 0.77f, 0.78f}};
    if (surfaceLuminance < darkSurface) return ViewerBackdrop{{0.50f, 0.50f, 0.51f}, {0.36f, 0.36f, 0.37f}};
    return ViewerBackdrop{{0.18f, 0.18f, 0.19f}, {0.08f, 0.08f, 0.09f}};
}

// A vertical gradient through three greys, drawn from the bottom row up.
std::shared_ptr<const Image> makeGradient(bool isDark) {
    constexpr int width = 256, height = 128;
    const float stops[3] = {isDark ? 0.12f : 0.35f, isDark ? 0.45f : 0.82f, isDark ? 0.75f : 1.0f};
    Image image{width, height, 1, std::vector<std::uint8_t>(width * height * 4)};
    for (int row = 0; row < height; ++row) {
        // Location 0 at the bottom edge, 1 at the top, sampled at pixel centres.
        const float t = (float(height - 1 - row) + 0.5f) / float(height);
        const float grey = t < 0.5f ? stops[0] + (stops[1] - stops[0]) * (t / 0.5f)
                                    : stops[1] + (stops[2] - stops[1]) * ((t - 0.5f) / 0.5f);
        const auto level = std::uint8_t(std::lround(grey * 255));
        for (int x = 0; x < width; ++x) {
            auto* p = &image.pixels[std::size_t((row * width + x) * 4)];
            p[0] = p[1] = p[2] = level;
            p[3] = 255;
        }
    }
    return std::make_shared<const Image>(std::move(image));
}

}  // namespace

std::shared_ptr<const Image> ModelPreviewStage::environmentImage(bool isDark) {
    static std::mutex mutex;
    static std::map<bool, std::shared_ptr<const Image>> cache;
    std::lock_guard lock(mutex);
    auto& image = cache[isDark];
    if (!image) image = makeGradient(isDark);
    return image;
}

ModelPreviewStage::ModelPreviewStage(const ModelPreviewModel& model, const ModelPreviewOrbit& orbit,
                                     ModelPreviewLighting lighting, bool isDark)
    : lighting_(lighting), isDark_(isDark), surfaceLuminance_(model.surfaceLuminance()) {
    scene_.background = {0, 0, 0, 0};
    turntable_->addChild(model.makeContentNode());
    scene_.rootNode->addChild(turntable_);
    ViewerCamera camera;
    camera.fieldOfView = orbit.fieldOfView();
    camera.automaticallyAdjustsZRange = true;
    cameraNode_->camera = camera;
    cameraNode_->addChild(lightsNode_);
    scene_.rootNode->addChild(cameraNode_);
    apply(orbit);
    rebuildLights();
}

void ModelPreviewStage::apply(const ModelPreviewOrbit& orbit) {
    cameraNode_->position = orbit.position();
    cameraNode_->look(orbit.target, orbit.up());
}

void ModelPreviewStage::update(ModelPreviewLighting lighting, bool isDark) {
    if (lighting == lighting_ && isDark == isDark_) return;
    lighting_ = lighting;
    isDark_ = isDark;
    rebuildLights();
}

void ModelPreviewStage::rebuildLights() {
    lightsNode_->removeAllChildren();
    const Rig& current = rig(lighting_);
    auto ambient = ViewerNode::make();
    const float level = isDark_ ? 0.92f : 1.0f;
    ambient->light = ViewerLight{ViewerLight::Type::ambient, current.ambientIntensity, {level, level, level}};
    lightsNode_->addChild(std::move(ambient));
    for (const auto& directional : current.lights) {
        auto node = ViewerNode::make();
        node->light = ViewerLight{ViewerLight::Type::directional, directional.intensity, {1, 1, 1}};
        node->setEulerAngles(directional.eulerAngles);
        lightsNode_->addChild(std::move(node));
    }
    scene_.lightingEnvironment = environmentImage(isDark_);
    scene_.lightingEnvironmentIntensity = current.environmentIntensity;
    scene_.exposure = exposure();
    scene_.backdrop = backdrop(isDark_, surfaceLuminance_);
}

Expected<Image, ViewerDrawError> ModelPreviewStage::renderSnapshot(const ModelPreviewModel& model, double width,
                                                                   double height, double scale, bool isDark,
                                                                   ViewerOffscreenRenderer& renderer) {
    if (!(width >= 1) || !(height >= 1) || !(scale > 0) || !std::isfinite(width * height * scale))
        return unexpected(ViewerDrawError::notDrawable);
    const ModelPreviewOrbit orbit(model.radius(), 35, float(width / height));
    ModelPreviewStage stage(model, orbit, ModelPreviewLighting::studio, isDark);
    auto image = renderer.snapshot(stage.scene(), *stage.cameraNode(), std::int64_t(std::lround(width * scale)),
                                   std::int64_t(std::lround(height * scale)), 4);
    if (image) image->scale = scale;
    return image;
}

}  // namespace bw
