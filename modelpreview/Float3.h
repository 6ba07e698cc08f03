// Three single-precision components: points, directions and normals of models and of the viewer.
#pragma once

#include <cmath>

namespace bw {

struct Float3 {
    float x = 0;
    float y = 0;
    float z = 0;

    bool operator==(const Float3&) const = default;

    friend Float3 operator+(Float3 a, Float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Float3 operator-(Float3 a, Float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Float3 operator*(Float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
    friend Float3 operator/(Float3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
    Float3& operator+=(Float3 b) { return *this = *this + b; }

    float length() const { return std::sqrt(x * x + y * y + z * z); }
    Float3 normalized() const { return *this / length(); }
    // The unit vector, or `fallback` when the length is zero or not finite (a degenerate face, an
    // overflowed sum).
    Float3 normalizedOr(Float3 fallback) const {
        const float l = length();
        return l > 0 && std::isfinite(l) ? *this / l : fallback;
    }
    static float dot(Float3 a, Float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
    static Float3 cross(Float3 a, Float3 b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
};

}  // namespace bw
