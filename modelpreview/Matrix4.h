// A 4 x 4 single-precision transform, column-major (column c, row r at c * 4 + r), as node transforms are
// stored.
#pragma once

#include <array>

namespace bw {

// Holds a 4 x 4 transform that starts as the identity, so the factories only overwrite the
// elements that differ from it. Translation sits in elements 12 to 14, the last column, so the
// product a * b acts on a column vector as b first and then a.
struct Matrix4 {
    std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    static Matrix4 identity() { return {}; }
    static Matrix4 translation(float x, float y, float z) {
        Matrix4 t;
        t.m[12] = x;
        t.m[13] = y;
        t.m[14] = z;
        return t;
    }
    static Matrix4 scale(float x, float y, float z) {
        Matrix4 t;
        t.m[0] = x;
        t.m[5] = y;
        t.m[10] = z;
        return t;
    }

    // Row 1 of column 3 is element 3 * 4 + 1 = 13, the y that translation() sets.
    float at(int row, int column) const { return m[column * 4 + row]; }
    float& at(int row, int column) { return m[column * 4 + row]; }

    friend Matrix4 operator*(const Matrix4& a, const Matrix4& b) {
        Matrix4 out;
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                float sum = 0;
                for (int k = 0; k < 4; ++k) sum += a.at(r, k) * b.at(k, c);
                out.at(r, c) = sum;
            }
        }
        return out;
    }

    bool operator==(const Matrix4&) const = default;
};

}  // namespace bw
