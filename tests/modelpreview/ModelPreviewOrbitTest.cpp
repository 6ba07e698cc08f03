/*
 * Checks the camera of the preview, which circles a target at a distance chosen so that a sphere
 * of the model's radius fits the view. The constructor sets the starting state; rotate, zoom and
 * pan then change yaw, pitch, distance and target within limits, reset goes back to the start, and
 * refit adapts the distance to a new aspect. Most tests keep an untouched copy and compare against
 * it.
 */
#include "modelpreview/ModelPreviewOrbit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bw {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
// NaN is unequal even to itself, so a float that has become NaN fails an EXPECT_EQ instead of
// slipping through.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(ModelPreviewOrbit, InitialFraming) {
    struct Case {
        float radius;
        float aspect;
        float expectedDistance;
        float expectedRadius;
    };
    // 1.12 r / sin(n / 2), n the narrower field of view: 35 degrees vertically unless the view is tall.
    const float tallNarrower = 2 * std::atan(std::tan(35.0f * 3.1415925f / 360.0f) * 0.5f);
    // With radius 1 and a square view, sin(17.5 degrees) is 0.3007 and 1.12 / 0.3007 gives 3.7246.
    // At aspect 0.5 the narrower half angle is atan(0.3153 * 0.5), about 8.96 degrees, and the
    // distance grows to about 7.19. A radius that is zero, negative or not finite is replaced by
    // 1.
    const Case cases[] = {
        {0, 1, 3.7246f, 1},
        {-2, 1, 3.7246f, 1},
        {nan, 1, 3.7246f, 1},
        {inf, 1, 3.7246f, 1},
        {2, 1, 2 * 3.7246f, 2},
        {1, 2, 3.7246f, 1},    // wide: the vertical field of view frames
        {1, nan, 3.7246f, 1},  // a bad aspect counts as square
        {1, 0, 3.7246f, 1},
        {1, 0.5f, 1.12f / std::sin(tallNarrower / 2), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.radius << " / " << c.aspect);
        ModelPreviewOrbit orbit(c.radius, 35, c.aspect);
        EXPECT_NEAR(orbit.framedDistance(), c.expectedDistance, 1e-3f);
        // Compared exactly: the camera starts at the framed distance itself, which is why
        // zoomFactor() can be exactly 1 below.
        EXPECT_EQ(orbit.distance, orbit.framedDistance());
        EXPECT_EQ(orbit.radius(), c.expectedRadius);
        EXPECT_EQ(orbit.fieldOfView(), 35);
        EXPECT_EQ(orbit.yaw, 0.6283185f);  // a fifth of the truncated pi
        EXPECT_EQ(orbit.pitch, 0.38f);
        EXPECT_EQ(orbit.target, Float3{});
        EXPECT_EQ(orbit.zoomFactor(), 1);
    }
    EXPECT_GT(ModelPreviewOrbit(1, 35, 0.5f).framedDistance(), ModelPreviewOrbit(1, 35, 1).framedDistance());
    // The static formula takes radius and margin as given.
    EXPECT_NEAR(ModelPreviewOrbit::framingDistance(0.5f, 35, -1, 2), 1 / std::sin(17.5f * 3.1415925f / 180), 1e-5f);
}

// One unit of drag turns the camera by 0.01 radians. Pitch stops at 0.02 short of a quarter turn,
// so the view never looks straight along the vertical axis.
TEST(ModelPreviewOrbit, RotateClampsPitchButNotYaw) {
    ModelPreviewOrbit orbit(1, 35, 1);
    orbit.rotate(0, 1000);
    EXPECT_EQ(orbit.pitch, 1.5507963f);
    orbit.rotate(0, -1000);
    EXPECT_EQ(orbit.pitch, -1.5507963f);
    // The surplus of the clamped drag is not remembered: ten units back move the pitch by 0.1 at
    // once.
    orbit.rotate(0, 10);
    EXPECT_FLOAT_EQ(orbit.pitch, -1.5507963f + 0.1f);

    const float yaw = orbit.yaw;
    orbit.rotate(100, 0);
    EXPECT_FLOAT_EQ(orbit.yaw, yaw - 1);
    // 100 drags of 1000 units add 1000 radians to a yaw of about -0.37, hence the bound of 999.
    for (int i = 0; i < 100; ++i) orbit.rotate(-1000, 0);
    EXPECT_GT(orbit.yaw, 999);  // never wrapped
}

TEST(ModelPreviewOrbit, ZoomIgnoresBadScalesAndStopsAtTheLimits) {
    const ModelPreviewOrbit start(2, 35, 1);
    for (float scale : {0.0f, -1.0f, inf, -inf, nan}) {
        ModelPreviewOrbit orbit = start;
        orbit.zoom(scale);
        // The whole state is compared, so a rejected scale may not touch any other field either.
        EXPECT_EQ(orbit, start) << scale;
    }
    ModelPreviewOrbit orbit = start;
    orbit.zoom(2);
    // A scale divides the distance, and the zoom factor is the framed distance over the current
    // one.
    EXPECT_FLOAT_EQ(orbit.distance, start.framedDistance() / 2);
    EXPECT_FLOAT_EQ(orbit.zoomFactor(), 2);
    orbit.zoom(1e9f);
    // The nearest distance depends on the radius alone, a quarter of it; the farthest, tested
    // below, is eight times the framed distance and so changes with the aspect.
    EXPECT_EQ(orbit.distance, 0.25f * 2);
    EXPECT_EQ(orbit.distance, orbit.minDistance());
    orbit.zoom(1e-9f);
    EXPECT_EQ(orbit.distance, 8 * start.framedDistance());
    EXPECT_EQ(orbit.distance, orbit.maxDistance());
}

TEST(ModelPreviewOrbit, DerivedVectors) {
    ModelPreviewOrbit orbit(1, 35, 1);
    orbit.yaw = 0;
    orbit.pitch = 0;
    // direction() points from the target to the camera, so the position below is {1, 2, 3} + 4 *
    // {0, 0, 1}.
    EXPECT_EQ(orbit.direction(), (Float3{0, 0, 1}));
    EXPECT_EQ(orbit.right(), (Float3{1, 0, 0}));
    const Float3 up = orbit.up();
    EXPECT_FLOAT_EQ(up.x, 0);
    EXPECT_FLOAT_EQ(up.y, 1);
    EXPECT_FLOAT_EQ(up.z, 0);
    orbit.target = {1, 2, 3};
    orbit.distance = 4;
    EXPECT_EQ(orbit.position(), (Float3{1, 2, 7}));

    // Angles off the axes, where a wrong sign or a swapped sine would break the unit lengths or
    // the right angle between direction and up.
    orbit.yaw = 0.7f;
    orbit.pitch = 0.3f;
    const Float3 d = orbit.direction();
    EXPECT_NEAR(d.length(), 1, 1e-6f);
    EXPECT_NEAR(orbit.up().length(), 1, 1e-6f);
    EXPECT_NEAR(d.x * orbit.up().x + d.y * orbit.up().y + d.z * orbit.up().z, 0, 1e-6f);
}

TEST(ModelPreviewOrbit, PanMovesTheTargetWithinThreeRadii) {
    ModelPreviewOrbit orbit(2, 35, 1);
    const ModelPreviewOrbit start = orbit;
    // The view height is a divisor, so zero, NaN and negative heights must leave the orbit alone.
    orbit.pan(10, 10, 0);
    EXPECT_EQ(orbit, start);
    orbit.pan(10, 10, nan);
    EXPECT_EQ(orbit, start);
    orbit.pan(10, 10, -5);
    EXPECT_EQ(orbit, start);

    // At yaw 0, pitch 0 a drag to the right moves the target along -x by the drag's share of the view.
    orbit.yaw = 0;
    orbit.pitch = 0;
    orbit.pan(10, 0, 100);
    // The view shows 2 * distance * tan(17.5 degrees) at the target's depth; spread over a height
    // of 100 that is the length of one unit of drag, here about 0.047.
    const float unit = std::tan(35.0f * 3.1415925f / 180 / 2) * 2 * orbit.distance / 100;
    EXPECT_FLOAT_EQ(orbit.target.x, -10 * unit);
    EXPECT_FLOAT_EQ(orbit.target.y, 0);
    orbit.pan(0, -10, 100);
    EXPECT_FLOAT_EQ(orbit.target.y, 10 * unit);

    // Far beyond the limit. The earlier drags moved the target by less than 0.7, well within 6, so
    // their exact results were not clamped.
    orbit.pan(1e6f, 3e6f, 100);
    EXPECT_NEAR(orbit.target.length(), 3 * 2, 1e-5f);
}

TEST(ModelPreviewOrbit, ResetRestoresTheStart) {
    const ModelPreviewOrbit start(1.5f, 35, 1.3f);
    ModelPreviewOrbit orbit = start;
    // Each of the three gestures changes a different part of the state, so reset has to restore
    // them all for the comparison to hold.
    orbit.rotate(123, -45);
    orbit.zoom(3);
    orbit.pan(40, 20, 300);
    orbit.reset();
    EXPECT_EQ(orbit, start);
}

TEST(ModelPreviewOrbit, RefitKeepsTheZoomFactor) {
    ModelPreviewOrbit orbit(1, 35, 1);
    orbit.zoom(2);
    // The framed distance rises from about 3.72 to 7.19, and the distance follows to half of that.
    orbit.refit(0.5f);
    EXPECT_FLOAT_EQ(orbit.zoomFactor(), 2);
    EXPECT_FLOAT_EQ(orbit.framedDistance(), ModelPreviewOrbit(1, 35, 0.5f).framedDistance());
    orbit.refit(nan);
    EXPECT_FLOAT_EQ(orbit.framedDistance(), ModelPreviewOrbit(1, 35, 1).framedDistance());
    EXPECT_FLOAT_EQ(orbit.zoomFactor(), 2);

    // At a limit the refitted distance is clamped against the new limits.
    orbit.zoom(1e-9f);
    EXPECT_EQ(orbit.distance, orbit.maxDistance());
    orbit.refit(0.1f);
    // The farthest distance grows with the framed one, so a camera at that limit stays there with
    // the factor 1/8.
    EXPECT_FLOAT_EQ(orbit.zoomFactor(), 0.125f);
    EXPECT_FLOAT_EQ(orbit.distance, orbit.maxDistance());
    orbit.zoom(1e9f);
    // At aspect 0.1 the nearest distance of 0.25 is a factor of about 142. Kept at aspect 1 it
    // would mean a distance of about 0.026, so the minimum wins and the factor is not preserved.
    orbit.refit(1);
    EXPECT_EQ(orbit.distance, orbit.minDistance());
}

}  // namespace
}  // namespace bw
