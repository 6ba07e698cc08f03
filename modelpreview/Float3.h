// Three single-precision components: points and directions of the viewer.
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

    float length() const { return std::sqrt(x * x + y * y + z * z); }
    Float3 normalized() const {
        float l = length();
        return {x / l, y / l, z / l};
    }
    static Float3 cross(Float3 a, Float3 b) {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
};

}  // namespace bw
