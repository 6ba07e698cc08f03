/*
 * Keeps a camera on a sphere around a target and turns drags and zoom steps into yaw, pitch,
 * distance and target. The constructor derives a framed distance from radius, field of view and
 * aspect; the upper zoom limit, reset and refit are measured against it, so a changed aspect has
 * to go through refit.
 */
#include "modelpreview/ModelPreviewOrbit.h"

#include <algorithm>
#include <cmath>

namespace bw {

namespace {

float sanitised(float value) { return std::isfinite(value) && value > 0 ? value : 1.0f; }

float radians(float degrees) { return degrees * ModelPreviewOrbit::pi / 180.0f; }

}  // namespace

ModelPreviewOrbit::ModelPreviewOrbit(float radius, float fieldOfView, float aspect)
    : radius_(sanitised(radius)), fieldOfView_(fieldOfView) {
    framedDistance_ = framingDistance(radius_, fieldOfView_, sanitised(aspect), framingMargin);
    distance = framedDistance_;
}

float ModelPreviewOrbit::framingDistance(float radius, float fieldOfView, float aspect, float margin) {
    const float vertical = radians(fieldOfView);
    const float horizontal = 2.0f * std::atan(std::tan(vertical / 2.0f) * sanitised(aspect));
    const float narrower = std::min(horizontal, vertical);
    // A sphere touches the edges of a view with half-angle h at radius / sin(h). Radius 1, a
    // narrower angle of 60 degrees and margin 1.12 give 1.12 / 0.5 = 2.24.
    return margin * radius / std::sin(narrower / 2.0f);
}

Float3 ModelPreviewOrbit::direction() const {
    return {std::sin(yaw) * std::cos(pitch), std::sin(pitch), std::cos(yaw) * std::cos(pitch)};
}

Float3 ModelPreviewOrbit::right() const { return {std::cos(yaw), 0, -std::sin(yaw)}; }

Float3 ModelPreviewOrbit::up() const { return Float3::cross(direction(), right()).normalized(); }

void ModelPreviewOrbit::rotate(float dx, float dy) {
    // Yaw is never wrapped: many turns simply accumulate.
    yaw -= dx * rotationSpeed;
    pitch = std::clamp(pitch + dy * rotationSpeed, -maxPitch, maxPitch);
}

void ModelPreviewOrbit::zoom(float scale) {
    if (!std::isfinite(scale) || !(scale > 0)) return;
    distance = std::min(std::max(distance / scale, minDistance()), maxDistance());
}

void ModelPreviewOrbit::pan(float dx, float dy, float viewHeight) {
    if (!(viewHeight > 0)) return;
    // The view is 2 * tan(fov / 2) * distance high at the target, so this is the model length of
    // one unit of viewHeight.
    const float unit = std::tan(radians(fieldOfView_) / 2.0f) * 2.0f * distance / viewHeight;
    target = target - right() * dx * unit - up() * dy * unit;
    const float limit = panLimitFactor * radius_;
    if (target.length() > limit) target = target.normalized() * limit;
}

void ModelPreviewOrbit::reset() {
    yaw = defaultYaw;
    pitch = defaultPitch;
    target = {};
    distance = framedDistance_;
}

void ModelPreviewOrbit::refit(float aspect) {
    const float framed = framingDistance(radius_, fieldOfView_, sanitised(aspect), framingMargin);
    // The zoom ratio is kept: a camera at half the old framed distance moves to half the new one.
    // The upper limit uses framed directly, as maxDistance() still reads the old value here.
    const float refitted = distance / framedDistance_ * framed;
    distance = std::min(std::max(refitted, minDistance()), maxDistanceFactor * framed);
    framedDistance_ = framed;
}

}  // namespace bw
