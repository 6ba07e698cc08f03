// The viewer's orbiting camera: yaw, pitch and distance around a target, framed so that a model of a
// given radius fills the view with a margin.
#pragma once

#include "modelpreview/Float3.h"

namespace bw {

class ModelPreviewOrbit {
public:
    // Single-precision pi rounded towards zero: the constants below are defined with this value.
    static constexpr float pi = 3.1415925f;
    static constexpr float defaultYaw = pi / 5;
    static constexpr float defaultPitch = 0.38f;
    static constexpr float maxPitch = pi / 2 - 0.02f;
    static constexpr float rotationSpeed = 0.01f;
    static constexpr float framingMargin = 1.12f;
    static constexpr float minDistanceFactor = 0.25f;
    static constexpr float maxDistanceFactor = 8;
    static constexpr float panLimitFactor = 3;

    // radius and aspect (width / height) that are not finite or not above 0 become 1; the field of view
    // is in degrees and used as given.
    ModelPreviewOrbit(float radius, float fieldOfView, float aspect);

    static float framingDistance(float radius, float fieldOfView, float aspect, float margin);

    float yaw = defaultYaw;
    float pitch = defaultPitch;
    float distance = 0;
    Float3 target;

    float radius() const { return radius_; }
    float fieldOfView() const { return fieldOfView_; }
    float framedDistance() const { return framedDistance_; }

    float minDistance() const { return minDistanceFactor * radius_; }
    float maxDistance() const { return maxDistanceFactor * framedDistance_; }
    // Unit vector from the target towards the camera.
    Float3 direction() const;
    Float3 position() const { return target + direction() * distance; }
    Float3 right() const;
    Float3 up() const;
    float zoomFactor() const { return framedDistance_ / distance; }

    void rotate(float dx, float dy);
    void zoom(float scale);
    // dx, dy in the unit of viewHeight.
    void pan(float dx, float dy, float viewHeight);
    void reset();
    void refit(float aspect);

    bool operator==(const ModelPreviewOrbit&) const = default;

private:
    float radius_ = 1;
    float fieldOfView_ = 0;
    float framedDistance_ = 0;
};

}  // namespace bw
