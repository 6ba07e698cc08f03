// The viewer's small scene graph: nodes with a transform, children, and optionally a geometry, a
// light or a camera. Geometries and materials are shared by reference, so a clone of a node tree
// shares its mesh data with the original.
//
// Conventions: a node's transform is translation x rotation x scale; Euler angles turn a node about
// x, then y, then z, each about the parent's fixed axes (rotation = Rz * Ry * Rx); a light and a
// camera look along their node's -z axis, with +y up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "modelpreview/Float3.h"
#include "modelpreview/Matrix4.h"
#include "platform/Image.h"

namespace bw {

struct ViewerMaterial {
    enum class LightingModel { blinn, physicallyBased, lambert, phong, constant };
    using Color = std::array<float, 4>;  // sRGB red, green, blue, alpha
    // How the diffuse image is sampled outside [0, 1]; black reads opaque black there.
    enum class Wrap { repeat, clamp, mirror, black };

    LightingModel lightingModel = LightingModel::blinn;
    std::variant<Color, std::shared_ptr<const Image>> diffuse = Color{1, 1, 1, 1};
    float transparency = 1;
    float metalness = 0;
    float roughness = 0.5f;
    bool isDoubleSided = false;
    Wrap wrapS = Wrap::repeat;
    Wrap wrapT = Wrap::repeat;
};

struct ViewerGeometryElement {
    enum class Primitive { triangles, lines, points };
    Primitive primitive = Primitive::triangles;
    std::vector<std::uint32_t> indices;

    std::int64_t primitiveCount() const;
};

struct ViewerGeometry {
    std::vector<float> positions;  // x, y, z per vertex
    std::vector<float> normals;    // x, y, z per vertex, or empty
    std::vector<float> texcoords;  // u, v per vertex, or empty
    std::vector<std::uint8_t> colors;  // red, green, blue, alpha per vertex (sRGB), or empty; tints the material
    std::vector<ViewerGeometryElement> elements;
    // Empty: the viewer's default material (white, Blinn).
    std::vector<std::shared_ptr<const ViewerMaterial>> materials;

    std::int64_t vertexCount() const { return std::int64_t(positions.size() / 3); }
    // The box around every vertex, or none without vertices.
    std::optional<std::pair<Float3, Float3>> boundingBox() const;
};

struct ViewerLight {
    enum class Type { ambient, directional };
    Type type = Type::directional;
    float intensity = 1000;  // 1000 is the light's full colour
    Float3 color{1, 1, 1};
};

struct ViewerCamera {
    float fieldOfView = 60;  // vertical, degrees
    bool automaticallyAdjustsZRange = true;
    float zNear = 0.1f;  // used when not adjusted automatically
    float zFar = 100;
};

class ViewerNode : public std::enable_shared_from_this<ViewerNode> {
public:
    static std::shared_ptr<ViewerNode> make() { return std::shared_ptr<ViewerNode>(new ViewerNode()); }

    Float3 position;
    Matrix4 rotation;
    Float3 scale{1, 1, 1};
    std::shared_ptr<const ViewerGeometry> geometry;
    std::optional<ViewerLight> light;
    std::optional<ViewerCamera> camera;

    void setEulerAngles(Float3 angles);
    // Turns the node so that its -z axis points at `target` (in the parent's space) with `up` as near
    // its +y axis as it can be.
    void look(Float3 target, Float3 up);

    Matrix4 transform() const;
    Matrix4 worldTransform() const;
    // A point in this node's space, in `other`'s space (nullptr: the world).
    Float3 convertPosition(Float3 point, const ViewerNode* other) const;

    const std::vector<std::shared_ptr<ViewerNode>>& children() const { return children_; }
    ViewerNode* parent() const { return parent_; }
    void addChild(std::shared_ptr<ViewerNode> child);
    void removeAllChildren();

    // New nodes all the way down, sharing geometries; lights and cameras are copied.
    std::shared_ptr<ViewerNode> clone() const;
    // This node and every descendant, parents before children.
    template <typename F>
    void enumerateHierarchy(F&& visit) const {
        visit(*this);
        for (const auto& child : children_) child->enumerateHierarchy(visit);
    }

    ~ViewerNode();

private:
    ViewerNode() = default;
    ViewerNode* parent_ = nullptr;
    std::vector<std::shared_ptr<ViewerNode>> children_;
};

// An opaque vertical gradient drawn behind the scene, sRGB.
struct ViewerBackdrop {
    Float3 top;
    Float3 bottom;
    bool operator==(const ViewerBackdrop&) const = default;
};

struct ViewerScene {
    std::shared_ptr<ViewerNode> rootNode = ViewerNode::make();
    std::array<float, 4> background{0, 0, 0, 0};  // premultiplied; clear by default
    std::optional<ViewerBackdrop> backdrop;        // over the background when present
    std::shared_ptr<const Image> lightingEnvironment;
    float lightingEnvironmentIntensity = 1;
    // Scales the light that lit materials receive, before highlights are rolled off towards white.
    float exposure = 1;
};

// Matrix helpers of the viewer.
Matrix4 rotationX(float angle);
Matrix4 rotationY(float angle);
Matrix4 rotationZ(float angle);
Float3 transformPoint(const Matrix4& m, Float3 p);
Float3 transformDirection(const Matrix4& m, Float3 d);
// The inverse of a transform made of translation, rotation and non-zero scale.
Matrix4 inverseAffine(const Matrix4& m);

}  // namespace bw
