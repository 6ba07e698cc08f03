/*
 * Implements the scene's data side: counting and bounding geometry, the small matrix functions,
 * and the tree of nodes. A node stores position, rotation and scale relative to its parent, and
 * its place in the world is computed on demand by walking up the parent pointers. Parents own
 * their children through shared pointers, while the pointer back up is a plain one, so adding,
 * removing and destroying nodes all have to keep it in step.
 */
#include "modelpreview/viewer/ViewerScene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bw {

// Indices left over at the end form no primitive: seven triangle indices count as 2.
std::int64_t ViewerGeometryElement::primitiveCount() const {
    switch (primitive) {
    case Primitive::triangles: return std::int64_t(indices.size() / 3);
    case Primitive::lines: return std::int64_t(indices.size() / 2);
    case Primitive::points: return std::int64_t(indices.size());
    }
    return 0;
}

// Covers all positions, including those no element uses. Returns nothing when there is not one
// complete vertex, and ignores leftover floats at the end.
std::optional<std::pair<Float3, Float3>> ViewerGeometry::boundingBox() const {
    if (positions.size() < 3) return std::nullopt;
    Float3 low{positions[0], positions[1], positions[2]}, high = low;
    for (std::size_t i = 0; i + 2 < positions.size(); i += 3) {
        // fmin and fmax return the other operand when one is NaN, so a few NaN coordinates do not
        // spoil the box.
        low = {std::fmin(low.x, positions[i]), std::fmin(low.y, positions[i + 1]), std::fmin(low.z, positions[i + 2])};
        high = {std::fmax(high.x, positions[i]), std::fmax(high.y, positions[i + 1]), std::fmax(high.z, positions[i + 2])};
    }
    return std::make_pair(low, high);
}

namespace {

// A rotation in the plane of two axes, turning the first toward the second.
Matrix4 planeRotation(int first, int second, float angle) {
    // Only four entries are set, so this relies on a new Matrix4 being the identity.
    Matrix4 r;
    const float c = std::cos(angle), s = std::sin(angle);
    r.at(first, first) = c;
    r.at(first, second) = -s;
    r.at(second, first) = s;
    r.at(second, second) = c;
    return r;
}

}  // namespace

Matrix4 rotationX(float angle) { return planeRotation(1, 2, angle); }

// The plane is z towards x, not x towards z, which keeps the turn right-handed like the other two.
// Angles are in radians.
Matrix4 rotationY(float angle) { return planeRotation(2, 0, angle); }

Matrix4 rotationZ(float angle) { return planeRotation(0, 1, angle); }

// Ignores the bottom row and does not divide by w, so it suits affine matrices but not
// projections.
Float3 transformPoint(const Matrix4& m, Float3 p) {
    return {m.at(0, 0) * p.x + m.at(0, 1) * p.y + m.at(0, 2) * p.z + m.at(0, 3),
            m.at(1, 0) * p.x + m.at(1, 1) * p.y + m.at(1, 2) * p.z + m.at(1, 3),
            m.at(2, 0) * p.x + m.at(2, 1) * p.y + m.at(2, 2) * p.z + m.at(2, 3)};
}

// Leaves out the translation. Scale still applies, so callers needing a unit vector normalise the
// result.
Float3 transformDirection(const Matrix4& m, Float3 d) {
    return {m.at(0, 0) * d.x + m.at(0, 1) * d.y + m.at(0, 2) * d.z,
            m.at(1, 0) * d.x + m.at(1, 1) * d.y + m.at(1, 2) * d.z,
            m.at(2, 0) * d.x + m.at(2, 1) * d.y + m.at(2, 2) * d.z};
}

Matrix4 inverseAffine(const Matrix4& m) {
    // The 3 x 3 part by its adjugate, then the translation.
    const float a = m.at(0, 0), b = m.at(0, 1), c = m.at(0, 2);
    const float d = m.at(1, 0), e = m.at(1, 1), f = m.at(1, 2);
    const float g = m.at(2, 0), h = m.at(2, 1), i = m.at(2, 2);
    const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    Matrix4 inv;
    // A scale of zero on some axis, or a non-finite entry, has no usable inverse; the result is
    // then a default Matrix4.
    if (det == 0 || !std::isfinite(det)) return inv;
    const float k = 1 / det;
    inv.at(0, 0) = (e * i - f * h) * k;
    inv.at(0, 1) = (c * h - b * i) * k;
    inv.at(0, 2) = (b * f - c * e) * k;
    inv.at(1, 0) = (f * g - d * i) * k;
    inv.at(1, 1) = (a * i - c * g) * k;
    inv.at(1, 2) = (c * d - a * f) * k;
    inv.at(2, 0) = (d * h - e * g) * k;
    inv.at(2, 1) = (b * g - a * h) * k;
    inv.at(2, 2) = (a * e - b * d) * k;
    // Undoing the move comes before undoing the scale, so the offset passes through the inverse
    // too: scale 2 then move by 5 inverts to 0.5 and -2.5.
    const Float3 t = transformDirection(inv, {m.at(0, 3), m.at(1, 3), m.at(2, 3)});
    inv.at(0, 3) = -t.x;
    inv.at(1, 3) = -t.y;
    inv.at(2, 3) = -t.z;
    return inv;
}

// The rightmost factor acts first: x, then y, then z.
void ViewerNode::setEulerAngles(Float3 angles) { rotation = rotationZ(angles.z) * rotationY(angles.y) * rotationX(angles.x); }

// Turns the node so that its -z points at the target, given in the same space as position. The
// rotation stays unchanged when the target is at the node, or when up is zero or parallel to the
// line of sight; the negated comparisons also catch NaN.
void ViewerNode::look(Float3 target, Float3 up) {
    const Float3 back = position - target;  // the node's +z
    if (!(back.length() > 0)) return;
    const Float3 z = back.normalized();
    Float3 x = Float3::cross(up, z);
    if (!(x.length() > 0)) return;
    x = x.normalized();
    const Float3 y = Float3::cross(z, x);
    Matrix4 r;
    const Float3 axes[3] = {x, y, z};
    for (int column = 0; column < 3; ++column) {
        r.at(0, column) = axes[column].x;
        r.at(1, column) = axes[column].y;
        r.at(2, column) = axes[column].z;
    }
    rotation = r;
}

Matrix4 ViewerNode::transform() const {
    return Matrix4::translation(position.x, position.y, position.z) * rotation * Matrix4::scale(scale.x, scale.y, scale.z);
}

// Each ancestor is multiplied on the left, so the nearest parent applies first. Nothing is cached,
// so the cost grows with the node's depth.
Matrix4 ViewerNode::worldTransform() const {
    Matrix4 world = transform();
    for (const ViewerNode* node = parent_; node; node = node->parent_) world = node->transform() * world;
    return world;
}

// Goes from this node's space through the world into the other's; a null other means world space.
Float3 ViewerNode::convertPosition(Float3 point, const ViewerNode* other) const {
    const Float3 world = transformPoint(worldTransform(), point);
    return other ? transformPoint(inverseAffine(other->worldTransform()), world) : world;
}

// Moves the child if it already has a parent, so it is never listed twice; adding it again to the
// same parent puts it last. The by-value pointer keeps it alive between the two lists.
void ViewerNode::addChild(std::shared_ptr<ViewerNode> child) {
    if (!child || child.get() == this) return;
    if (ViewerNode* old = child->parent_) {
        auto& siblings = old->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
    }
    child->parent_ = this;
    children_.push_back(std::move(child));
}

// A child may be held elsewhere and outlive this node, so its parent pointer is cleared before it
// is let go. The destructor relies on this too.
void ViewerNode::removeAllChildren() {
    for (const auto& child : children_) child->parent_ = nullptr;
    children_.clear();
}

ViewerNode::~ViewerNode() { removeAllChildren(); }

// Copies the subtree node by node but shares the geometry, so the copies also share one upload in
// the renderer's cache. The copy is not added to this node's parent.
std::shared_ptr<ViewerNode> ViewerNode::clone() const {
    auto copy = make();
    copy->position = position;
    copy->rotation = rotation;
    copy->scale = scale;
    copy->geometry = geometry;
    copy->light = light;
    copy->camera = camera;
    for (const auto& child : children_) copy->addChild(child->clone());
    return copy;
}

}  // namespace bw
