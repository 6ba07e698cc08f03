/*
 * Turns a parsed layer into a tree of scene nodes in metres with Y up. The walk starts at the root
 * prims, computes each shown prim's transform and, for a mesh, builds sources, polygon elements
 * and materials. Material lookup follows bindings to a preview surface, then connections to its
 * inputs, and caches the result so meshes can share it. Malformed transforms or topology throw and
 * end the import with an error, while a misfitting primvar, subset or material input is dropped or
 * defaulted. The stage transform must be set before the walk, because prims that reset their stack
 * fall back to it.
 */
#include "modelpreview/import/usd/UsdComposer.h"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <unordered_set>

#include "modelpreview/import/NormalGeneration.h"

namespace bw::Usd {

namespace {

// Thrown from any depth of the walk and caught in compose(), so the recursive methods need no
// error returns of their own. It is for faults that refuse the whole layer; recoverable ones
// return null or nullopt instead.
struct Invalid {
    std::string reason;
};
[[noreturn]] void invalid(std::string reason) { throw Invalid{std::move(reason)}; }

// A double-precision transform for column vectors, column-major like Matrix4.
struct Transform {
    // Starts as the identity. Element (row, column) is m[column * 4 + row], so a translation sits
    // in m[12], m[13] and m[14].
    std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    double& at(int row, int column) { return m[static_cast<std::size_t>(column * 4 + row)]; }
    double at(int row, int column) const { return m[static_cast<std::size_t>(column * 4 + row)]; }

    // With column vectors, a * b applies b first and then a. Parent transforms therefore go on the
    // left.
    friend Transform operator*(const Transform& a, const Transform& b) {
        Transform out;
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                double sum = 0;
                for (int k = 0; k < 4; ++k) sum += a.at(r, k) * b.at(k, c);
                out.at(r, c) = sum;
            }
        }
        return out;
    }

    // Gauss-Jordan with partial pivoting; none when the matrix is singular.
    std::optional<Transform> inverse() const {
        // The same row operations run on both matrices: as left is reduced to the identity, right,
        // which starts as the identity, becomes the inverse.
        Transform left = *this, right;
        for (int column = 0; column < 4; ++column) {
            int pivot = column;
            for (int r = column + 1; r < 4; ++r) {
                if (std::abs(left.at(r, column)) > std::abs(left.at(pivot, column))) pivot = r;
            }
            // Written as a negated comparison so that a not-a-number pivot also counts as
            // singular.
            if (!(std::abs(left.at(pivot, column)) > 1e-300)) return std::nullopt;
            for (int c = 0; c < 4; ++c) {
                std::swap(left.at(column, c), left.at(pivot, c));
                std::swap(right.at(column, c), right.at(pivot, c));
            }
            const double scale = 1 / left.at(column, column);
            for (int c = 0; c < 4; ++c) {
                left.at(column, c) *= scale;
                right.at(column, c) *= scale;
            }
            for (int r = 0; r < 4; ++r) {
                if (r == column) continue;
                // Copied before the inner loop, which overwrites this very element when c reaches
                // column.
                const double factor = left.at(r, column);
                for (int c = 0; c < 4; ++c) {
                    left.at(r, c) -= factor * left.at(column, c);
                    right.at(r, c) -= factor * right.at(column, c);
                }
            }
        }
        return right;
    }

    bool isFinite() const {
        for (const double v : m) {
            if (!std::isfinite(v)) return false;
        }
        return true;
    }

    // Both types store columns first, so the elements copy across by index. Composition stays in
    // double until here, which keeps float rounding from building up through products and
    // inverses.
    Matrix4 single() const {
        Matrix4 out;
        for (std::size_t i = 0; i < 16; ++i) out.m[i] = static_cast<float>(m[i]);
        return out;
    }

    // A counter-clockwise turn about axis 0, 1 or 2 for X, Y or Z. The two other axes are taken in
    // cyclic order, which keeps the sign right for Y as well: axis 1 gives a = 2 (Z) and b = 0
    // (X).
    static Transform rotation(int axis, double degrees) {
        const double radians = degrees * std::numbers::pi / 180;
        const double c = std::cos(radians), s = std::sin(radians);
        const int a = (axis + 1) % 3, b = (axis + 2) % 3;
        Transform out;
        out.at(a, a) = c;
        out.at(a, b) = -s;
        out.at(b, a) = s;
        out.at(b, b) = c;
        return out;
    }
};

// The pointer leads into the layer's own storage, so it is good only while the layer lives
// unchanged. Null stands both for a property that is absent and for one that resolves to nothing.
const Value* resolvedValue(const Prim& prim, const std::string& name) {
    const auto found = prim.properties.find(name);
    return found == prim.properties.end() ? nullptr : found->second.resolved();
}

// Gives the first string of a text or asset value, and null for an empty list, so a non-null
// result can be read without further checks.
const std::string* text(const Prim& prim, const std::string& name) {
    const auto* value = resolvedValue(prim, name);
    if (!value || value->texts.empty() || (value->kind != Value::Kind::text && value->kind != Value::Kind::asset)) {
        return nullptr;
    }
    return &value->texts.front();
}

// Null means absent or not numeric. An empty array still comes back as a non-null pointer, so
// callers check the size before they read an element.
const std::vector<double>* numbers(const Prim& prim, const std::string& name) {
    const auto* value = resolvedValue(prim, name);
    return value && value->kind == Value::Kind::number ? &value->numbers : nullptr;
}

// One xform op as a matrix; none when its value does not fit its kind.
std::optional<Transform> opMatrix(std::string_view kind, const std::vector<double>& v) {
    Transform out;
    if (kind == "translate" || kind == "scale") {
        if (v.size() != 3) return std::nullopt;
        for (int i = 0; i < 3; ++i) {
            if (kind == "translate") out.at(i, 3) = v[static_cast<std::size_t>(i)];
            else out.at(i, i) = v[static_cast<std::size_t>(i)];
        }
    } else if (kind == "rotateX" || kind == "rotateY" || kind == "rotateZ") {
        if (v.size() != 1) return std::nullopt;
        // The last letter gives the axis index: 'X' is 0, 'Y' is 1 and 'Z' is 2.
        out = Transform::rotation(kind.back() - 'X', v[0]);
    } else if (kind.size() == 9 && kind.starts_with("rotate")) {
        // rotateXYZ and its orders: angles are always (x, y, z); the first-named axis applies first.
        if (v.size() != 3) return std::nullopt;
        // Remembers the axes already used, so a name that repeats one, such as rotateXXY, is
        // refused. Three distinct letters from X to Z then have to be a full ordering.
        std::set<char> axes;
        for (const char axis : kind.substr(6)) {
            if (axis < 'X' || axis > 'Z' || !axes.insert(axis).second) return std::nullopt;
            const int index = axis - 'X';
            // Multiplying on the left makes later letters apply later: rotateXYZ ends as Z * Y *
            // X. The angle is picked by axis and not by position, so rotateZYX starts with v[2].
            out = Transform::rotation(index, v[static_cast<std::size_t>(index)]) * out;
        }
    } else if (kind == "orient") {
        if (v.size() != 4) return std::nullopt;
        // The quaternion is read as (x, y, z, w) with the real part last. It is normalised first,
        // since the matrix below is a pure rotation only for unit length; a zero or not-a-number
        // length has no direction and is refused.
        const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
        if (!(length > 0)) return std::nullopt;
        const double x = v[0] / length, y = v[1] / length, z = v[2] / length, w = v[3] / length;
        out.at(0, 0) = 1 - 2 * (y * y + z * z);
        out.at(0, 1) = 2 * (x * y - z * w);
        out.at(0, 2) = 2 * (x * z + y * w);
        out.at(1, 0) = 2 * (x * y + z * w);
        out.at(1, 1) = 1 - 2 * (x * x + z * z);
        out.at(1, 2) = 2 * (y * z - x * w);
        out.at(2, 0) = 2 * (x * z - y * w);
        out.at(2, 1) = 2 * (y * z + x * w);
        out.at(2, 2) = 1 - 2 * (x * x + y * y);
    } else if (kind == "transform") {
        // Row-major for row vectors, which is the transpose we want read column-major.
        if (v.size() != 16) return std::nullopt;
        // A straight copy does the transpose: the translation in the last authored row, v[12] to
        // v[14], lands at rows 0 to 2 of column 3, where column vectors need it.
        for (std::size_t i = 0; i < 16; ++i) out.m[i] = v[i];
    } else {
        return std::nullopt;
    }
    // Catches infinities and not-a-numbers from the authored values before they can spread to
    // descendants through the world transform.
    if (!out.isFinite()) return std::nullopt;
    return out;
}

// Appends the float's bytes in the machine's own order; memcpy avoids an aliasing or alignment
// problem.
void appendFloats(std::vector<std::uint8_t>& bytes, float value) {
    std::uint8_t raw[4];
    std::memcpy(raw, &value, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
}
// The counterpart for element data, which lives in a different vector type from source data.
void appendIndex(HugePageVector<std::uint8_t>& bytes, std::uint32_t value) {
    std::uint8_t raw[4];
    std::memcpy(raw, &value, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
}

// A UsdTransform2d between a texture and its coordinates, as the 2 by 3 affine map it is: scaled, then
// turned counter-clockwise, then moved.
struct TexcoordTransform {
    std::array<double, 6> m{1, 0, 0, 0, 1, 0};  // u' = m0 u + m1 v + m2, v' = m3 u + m4 v + m5
    bool operator==(const TexcoordTransform&) const = default;
};

// Flattens the values to 32-bit floats. The count of values must be a multiple of components, or
// vectorCount would round down while the data kept the extra values; the callers check this first.
ImportScene::GeometrySource floatSource(ImportScene::Semantic semantic, const std::vector<double>& values, int components) {
    ImportScene::GeometrySource source;
    source.semantic = semantic;
    source.componentsPerVector = components;
    source.vectorCount = static_cast<std::int64_t>(values.size()) / components;
    source.data.reserve(values.size() * 4);
    for (const double value : values) appendFloats(source.data, static_cast<float>(value));
    return source;
}

// Texture coordinates with their transform applied, and t flipped: st (0, 0) is the image's bottom-left,
// the texture's rows start at the top.
ImportScene::GeometrySource texcoordSource(const std::vector<double>& values, const std::optional<TexcoordTransform>& transform) {
    // Rounds the length down to whole pairs, matching the loop's bound.
    std::vector<double> out(values.size() / 2 * 2);
    const auto& m = transform.value_or(TexcoordTransform{}).m;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        const double u = values[i], v = values[i + 1];
        out[i] = m[0] * u + m[1] * v + m[2];
        // The flip comes after the transform because the transform is authored in the space where
        // t points up. With the identity transform, v = 0.25 becomes 0.75.
        out[i + 1] = 1 - (m[3] * u + m[4] * v + m[5]);
    }
    return floatSource(ImportScene::Semantic::texcoord, out, 2);
}

// How one primvar reaches the corners: shared with the positions, or one index per corner.
struct PrimvarCorners {
    // Points into the layer, not to a copy. When sharesPositions is set, corners stays empty and
    // the position channel is used in its place.
    const std::vector<double>* values = nullptr;
    bool sharesPositions = false;
    std::vector<std::uint32_t> corners;  // in output corner order
};

// A mesh's faces as flat arrays. counts and faceStart have one entry per face; indices, order and
// faceOfCorner have one per corner, and a face's corners are the counts[f] entries from
// faceStart[f]. An output corner c shows point indices[order[c]].
struct MeshTopology {
    std::size_t points = 0;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> indices;
    // The running sum of the counts before each face: counts 3, 4, 3 give starts 0, 3, 7.
    std::vector<std::size_t> faceStart;
    // The source corner of each output corner: the identity, or each face reversed for left-handed meshes.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> faceOfCorner;
};

// What a binding path resolves to. A null material means no preview surface was found, and an
// empty texcoordName means no primvar reader named the coordinates, which leaves the choice to the
// mesh.
struct BoundMaterial {
    std::shared_ptr<const ImportScene::Material> material;
    std::string texcoordName;
    std::optional<TexcoordTransform> texcoordTransform;
};

// Holds the state of one walk over one layer. It keeps references to the layer and the resolver,
// so both must outlive it, and composed_ fills up as it goes, so a second compose() on the same
// object would find its prims already taken.
class Composer {
public:
    Composer(const Layer& layer, const TextureResolver& textures) : layer_(layer), textures_(textures) {}

    std::shared_ptr<ImportScene::Node> compose() {
        Transform stage;
        // Turning by -90 degrees about X takes Z up to Y up: (0, 0, 1) becomes (0, 1, 0). Any
        // other upAxis value is treated as Y up.
        if (layer_.upAxis == "Z") stage = Transform::rotation(0, -90);
        // A layer that says nothing is taken to be in centimetres. Zero, negative and non-finite
        // units are refused, since they would flatten, mirror or destroy the scene.
        const double metersPerUnit = layer_.metersPerUnit.value_or(0.01);
        if (!(std::isfinite(metersPerUnit) && metersPerUnit > 0)) invalid("bad metersPerUnit");
        Transform units;
        for (int i = 0; i < 3; ++i) units.at(i, i) = metersPerUnit;
        // For a Z-up layer in centimetres, the point (0, 0, 100) becomes (0, 1, 0), one metre up.
        stage_ = stage * units;
        auto root = std::make_shared<ImportScene::Node>();
        // The root node keeps its own transform; the stage transform is folded into each root prim
        // instead, which is why the walk starts with stage_ as the parent's world and depth 1.
        for (const auto& name : layer_.rootPrims) addPrim(childPath("/", name), name, *root, stage_, 1);
        return root;
    }

private:
    const Prim* prim(const std::string& path) const {
        const auto found = layer_.prims.find(path);
        return found == layer_.prims.end() ? nullptr : &found->second;
    }

    // Adds one prim and its subtree below parent. parentWorld is the parent's full transform
    // including the stage, carried along because a prim that resets its stack needs it to cancel
    // its ancestors.
    void addPrim(const std::string& path, const std::string& name, ImportScene::Node& parent, const Transform& parentWorld,
                 int depth) {
        const Prim* p = prim(path);
        // Returning here drops the whole subtree, so a defined child below an inactive or merely
        // overriding prim is not shown either.
        if (!p || p->specifier != Specifier::def || !p->active) return;
        // A child listed twice is shown once, so repeated names cannot multiply the tree.
        if (!composed_.insert(path).second) return;
        // These are not nodes of the scene. Subsets are read by mesh() from their parent, and
        // materials and shaders are reached through bindings and connections.
        if (p->typeName == "GeomSubset" || p->typeName == "Material" || p->typeName == "Shader" || p->typeName == "NodeGraph") return;
        // Bounds the recursion, so a deeply nested layer ends in an error and not in a stack
        // overflow.
        if (depth > maxPathDepth) invalid("prims nested too deep");
        auto node = std::make_shared<ImportScene::Node>();
        node->name = name;
        const auto [local, resets] = xform(*p);
        // World is what descendants inherit, relative is what the node stores. They differ because
        // a root prim's node must bring in the stage itself, while deeper nodes get it through
        // their parents.
        Transform world = (resets ? stage_ : parentWorld) * local;
        Transform relative = depth == 1 ? stage_ * local : local;
        if (resets && depth > 1) {
            // Relative to the parent, whatever the ancestors hold; a singular parent leaves the ops alone.
            if (const auto inverse = parentWorld.inverse()) relative = *inverse * world;
        }
        node->transform = relative.single();
        if (p->typeName == "Mesh") node->geometry = mesh(path, *p);
        for (const auto& child : p->children) {
            // Such a name would make childPath() produce the path of a deeper prim or of a
            // property, not of a direct child.
            if (child.find_first_of("/.") != std::string::npos) continue;
            addPrim(childPath(path, child), child, *node, world, depth + 1);
        }
        parent.children.push_back(std::move(node));
    }

    // Multiplies the ops named in xformOpOrder and reports whether the prim drops its ancestors'
    // transforms. Ops that are authored but not listed there have no effect, and without the list
    // the result is the identity.
    std::pair<Transform, bool> xform(const Prim& p) const {
        Transform local;
        bool resets = false;
        const auto* order = resolvedValue(p, "xformOpOrder");
        if (!order || order->kind != Value::Kind::text) return {local, false};
        for (const auto& entry : order->texts) {
            if (entry == "!resetXformStack!") {
                resets = true;
                // Ops listed before the reset are discarded along with the ancestors' transforms.
                local = Transform();
                continue;
            }
            std::string_view name = entry;
            const bool invert = name.starts_with("!invert!");
            // Strips the 8 characters of the marker. The value is then looked up under the plain
            // op name, so an op and its inverse, as used around a pivot, share one authored value.
            if (invert) name.remove_prefix(8);
            if (!name.starts_with("xformOp:")) invalid("bad xform op name");
            const auto* value = numbers(p, std::string(name));
            if (!value) continue;  // an op without a value is skipped
            auto kind = name.substr(8);
            // Cuts the op's optional suffix: xformOp:translate:pivot has the kind translate.
            // Without a colon, find gives npos and the whole name is kept.
            kind = kind.substr(0, kind.find(':'));
            auto matrix = opMatrix(kind, *value);
            if (!matrix) invalid("bad xform op value");
            if (invert) {
                matrix = matrix->inverse();
                if (!matrix) invalid("an inverted xform op is singular");
            }
            // The first listed op ends up outermost, so the last one acts on the points first.
            // With translate (1, 0, 0) then scale 2, a point at x = 1 goes to 2 and then to 3.
            local = local * *matrix;
        }
        return {local, resets};
    }

    // Converts stored doubles to indices below limit. One fractional, negative or too large entry
    // refuses the whole layer, so code that indexes with the result needs no bounds checks.
    static std::vector<std::uint32_t> wholeIndices(const std::vector<double>& values, std::uint64_t limit, const char* what) {
        std::vector<std::uint32_t> out;
        out.reserve(values.size());
        for (const double v : values) {
            const auto whole = wholeNumber(v);
            if (!whole || *whole < 0 || static_cast<std::uint64_t>(*whole) >= limit) invalid(std::string("bad ") + what);
            out.push_back(static_cast<std::uint32_t>(*whole));
        }
        return out;
    }

    // Validates the faces against the number of points and lays out the corners. Missing counts or
    // indices give a topology without faces, which mesh() takes as nothing to draw; inconsistent
    // ones throw.
    MeshTopology topology(const Prim& p, std::size_t points) const {
        MeshTopology mesh;
        mesh.points = points;
        const auto* counts = numbers(p, "faceVertexCounts");
        const auto* indices = numbers(p, "faceVertexIndices");
        if (!counts || !indices) return mesh;
        mesh.counts = wholeIndices(*counts, std::uint64_t{1} << 31, "face vertex count");
        mesh.indices = wholeIndices(*indices, points, "face vertex index");
        std::size_t sum = 0;
        mesh.faceStart.reserve(mesh.counts.size());
        for (const auto count : mesh.counts) {
            mesh.faceStart.push_back(sum);
            sum += count;
        }
        // This equality is what lets later loops walk counts[f] corners from faceStart[f] without
        // running past indices.
        if (sum != mesh.indices.size()) invalid("face vertex counts do not sum to the indices");
        const bool leftHanded = [&] {
            const auto* orientation = text(p, "orientation");
            return orientation && *orientation == "leftHanded";
        }();
        mesh.order.resize(sum);
        mesh.faceOfCorner.resize(sum);
        for (std::size_t f = 0; f < mesh.counts.size(); ++f) {
            const auto count = mesh.counts[f], start = static_cast<std::uint32_t>(mesh.faceStart[f]);
            for (std::uint32_t j = 0; j < count; ++j) {
                // Reverses the winding but keeps the first corner in place: a quad's corners 0, 1,
                // 2, 3 are read as 0, 3, 2, 1. Each face stays within its own range, so faceStart
                // and counts hold for the output order too.
                mesh.order[start + j] = start + (leftHanded && j > 0 ? count - j : j);
                mesh.faceOfCorner[start + j] = static_cast<std::uint32_t>(f);
            }
        }
        return mesh;
    }

    // A primvar's values and how they reach the corners; none when its sizes do not match.
    std::optional<PrimvarCorners> primvar(const Prim& p, const std::string& name, int components,
                                          const std::string& fallbackInterpolation, const MeshTopology& mesh) const {
        const auto found = p.properties.find(name);
        if (found == p.properties.end()) return std::nullopt;
        const Property& property = found->second;
        const auto* value = property.resolved();
        if (!value || value->kind != Value::Kind::number || value->numbers.size() % static_cast<std::size_t>(components) != 0) {
            return std::nullopt;
        }
        // Only one element per vector is supported; the size checks below rely on it.
        if (property.elementSize != 1) return std::nullopt;
        const std::size_t count = value->numbers.size() / static_cast<std::size_t>(components);
        const auto* indexValues = numbers(p, name + ":indices");
        std::vector<std::uint32_t> indices;
        if (indexValues) {
            for (const double v : *indexValues) {
                const auto whole = wholeNumber(v);
                // An index outside the values drops just this primvar, unlike a bad position
                // index, which refuses the layer.
                if (!whole || *whole < 0 || static_cast<std::uint64_t>(*whole) >= count) return std::nullopt;
                indices.push_back(static_cast<std::uint32_t>(*whole));
            }
        }
        // The interpolation decides how many entries there must be: for a cube of 8 points and 6
        // quads, 8 for vertex or varying, 24 for faceVarying, 6 for uniform and 1 for constant.
        const std::string& interpolation = property.interpolation.empty() ? fallbackInterpolation : property.interpolation;
        const bool perPoint = interpolation == "vertex" || interpolation == "varying";
        std::size_t expected;
        if (perPoint) expected = mesh.points;
        else if (interpolation == "faceVarying") expected = mesh.indices.size();
        else if (interpolation == "uniform") expected = mesh.counts.size();
        else if (interpolation == "constant") expected = 1;
        else return std::nullopt;
        // With indices it is their number that must match the topology, as the values themselves
        // may be fewer and shared.
        if ((indexValues ? indices.size() : count) != expected) return std::nullopt;
        PrimvarCorners out;
        out.values = &value->numbers;
        // Value i belongs to point i here, so the position indices serve for this primvar as well
        // and no second index channel is written.
        if (perPoint && !indexValues) {
            out.sharesPositions = true;
            return out;
        }
        out.corners.reserve(mesh.order.size());
        for (std::size_t c = 0; c < mesh.order.size(); ++c) {
            const auto k = mesh.order[c];
            // The slot is the entry the interpolation assigns to source corner k; for constant it
            // stays 0. With indices authored, the entry is itself an index into the values, hence
            // the second lookup below.
            std::size_t slot = 0;
            if (perPoint) slot = mesh.indices[k];
            else if (interpolation == "faceVarying") slot = k;
            else if (interpolation == "uniform") slot = mesh.faceOfCorner[k];
            out.corners.push_back(indexValues ? indices[slot] : static_cast<std::uint32_t>(slot));
        }
        return out;
    }

    // Builds a mesh's geometry in steps that depend on each other: faces are grouped by binding,
    // the groups' materials settle which texture coordinates to read, and then sources and
    // elements are written. Null, for unusable points or no faces, leaves the prim as a node
    // without geometry.
    std::shared_ptr<const ImportScene::Geometry> mesh(const std::string& path, const Prim& p) {
        const auto* points = numbers(p, "points");
        if (!points || points->empty() || points->size() % 3 != 0) return nullptr;
        const auto mesh = topology(p, points->size() / 3);
        if (mesh.counts.empty()) return nullptr;
        const auto faces = mesh.counts.size();

        // Faces by material: each bound subset's faces, then the rest with the mesh's own binding.
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> groups;
        // Marks faces taken by an earlier subset, which wins over later ones that name the same
        // face.
        std::vector<bool> claimed(faces);
        for (const auto& childName : p.children) {
            const Prim* subset = prim(childPath(path, childName));
            if (!subset || subset->typeName != "GeomSubset" || subset->specifier != Specifier::def || !subset->active) continue;
            const auto* family = text(*subset, "familyName");
            const auto* element = text(*subset, "elementName");
            const auto* indices = numbers(*subset, "indices");
            if (!family || *family != "materialBind" || (element && *element != "face") || !indices) continue;
            const auto binding = directBinding(*subset);
            // A subset without a binding of its own is passed over, so its faces fall to the rest
            // and take the mesh's binding.
            if (!binding) continue;
            std::vector<std::uint32_t> subsetFaces;
            bool valid = true;
            for (const double v : *indices) {
                const auto whole = wholeNumber(v);
                if (!whole || *whole < 0 || static_cast<std::uint64_t>(*whole) >= faces) {
                    valid = false;
                    break;
                }
                if (!claimed[static_cast<std::size_t>(*whole)]) subsetFaces.push_back(static_cast<std::uint32_t>(*whole));
            }
            if (!valid || subsetFaces.empty()) continue;  // a subset naming faces the mesh lacks is ignored
            // Claimed only once the entire subset has proved valid, so the faces of a rejected
            // subset remain available to later subsets and to the rest.
            for (const auto f : subsetFaces) claimed[f] = true;
            groups.emplace_back(*binding, std::move(subsetFaces));
        }
        std::vector<std::uint32_t> rest;
        for (std::uint32_t f = 0; f < faces; ++f) {
            if (!claimed[f]) rest.push_back(f);
        }
        // The path may be empty when nothing is bound; previewMaterial() then gives no material
        // and the display colour gets its turn.
        if (!rest.empty()) groups.emplace_back(inheritedBinding(path), std::move(rest));

        const bool doubleSided = [&] {
            const auto* flag = numbers(p, "doubleSided");
            return flag && !flag->empty() && flag->front() != 0;
        }();
        auto geometry = std::make_shared<ImportScene::Geometry>();
        std::string texcoordName;
        std::optional<TexcoordTransform> texcoordTransform;
        bool anyMaterial = false;
        std::vector<std::shared_ptr<const ImportScene::Material>> materials;
        for (const auto& [binding, groupFaces] : groups) {
            const auto bound = previewMaterial(binding, doubleSided);
            if (bound.material) anyMaterial = true;
            // The geometry carries one set of coordinates, so the first group whose material names
            // a primvar settles both name and transform for the whole mesh.
            if (texcoordName.empty()) {
                texcoordName = bound.texcoordName;
                texcoordTransform = bound.texcoordTransform;
            }
            materials.push_back(bound.material);
        }
        if (texcoordName.empty()) texcoordName = "st";
        for (auto& material : materials) {
            // Order of preference for a group: its preview material, then the mesh's display
            // colour, then the default material, which is used only if some other group has one.
            if (!material) material = displayMaterial(p, doubleSided);
            if (material) anyMaterial = true;
        }
        if (anyMaterial) {
            for (auto& material : materials) {
                // Fills the gaps so that materials[i] belongs to elements[i], as both follow the
                // order of groups. When no group has a material the list stays empty.
                if (!material) material = defaultMaterial(doubleSided);
            }
            geometry->materials = std::move(materials);
        }

        // A subdivided surface ignores authored normals; it gets generated ones.
        const auto* scheme = text(p, "subdivisionScheme");
        std::optional<PrimvarCorners> normals;
        if (scheme && *scheme == "none") {
            normals = primvar(p, "primvars:normals", 3, "vertex", mesh);
            // The plain normals attribute is a fallback for an absent primvar only. A primvar that
            // is present but does not fit leads to generated normals.
            if (!normals && !p.properties.contains("primvars:normals")) normals = primvar(p, "normals", 3, "vertex", mesh);
        }
        const auto texcoords = primvar(p, "primvars:" + texcoordName, 2, "constant", mesh);

        geometry->sources.push_back(floatSource(ImportScene::Semantic::vertex, *points, 3));
        std::vector<const std::vector<std::uint32_t>*> channels;
        std::vector<std::uint32_t> positions(mesh.order.size());
        // Positions are put in output corner order, the order primvar() also uses for its corners,
        // so entry c of each channel describes the same corner.
        for (std::size_t c = 0; c < mesh.order.size(); ++c) positions[c] = mesh.indices[mesh.order[c]];
        channels.push_back(&positions);
        std::vector<std::int64_t> sourceChannels{0};
        // Adds a source and records the index channel it reads. The argument is taken by reference
        // because channels keeps a pointer to its corners, which must last until the elements are
        // written.
        const auto addSource = [&](const std::optional<PrimvarCorners>& primvar, ImportScene::Semantic semantic, int components) {
            if (!primvar) return;
            geometry->sources.push_back(semantic == ImportScene::Semantic::texcoord
                                            ? texcoordSource(*primvar->values, texcoordTransform)
                                            : floatSource(semantic, *primvar->values, components));
            if (primvar->sharesPositions) {
                sourceChannels.push_back(0);
            } else {
                sourceChannels.push_back(static_cast<std::int64_t>(channels.size()));
                channels.push_back(&primvar->corners);
            }
        };
        addSource(normals, ImportScene::Semantic::normal, 3);
        addSource(texcoords, ImportScene::Semantic::texcoord, 2);
        // Left out when everything is read through the position channel. With faceVarying normals
        // and per-point coordinates it is 0, 1, 0: vertices on channel 0, normals on 1,
        // coordinates on 0.
        if (channels.size() > 1) geometry->sourceChannels = std::move(sourceChannels);

        for (const auto& [binding, groupFaces] : groups) {
            ImportScene::GeometryElement element;
            element.primitiveType = ImportScene::PrimitiveType::polygon;
            element.primitiveCount = static_cast<std::int64_t>(groupFaces.size());
            element.indicesChannelCount = static_cast<std::int64_t>(channels.size());
            std::size_t corners = 0;
            for (const auto f : groupFaces) corners += mesh.counts[f];
            // One 32-bit entry for each face plus one per corner and channel: a triangle and a
            // quad with two channels take 2 + 7 * 2 = 16 entries, or 64 bytes.
            element.data.reserve((groupFaces.size() + corners * channels.size()) * 4);
            // Layout of an element: first the corner counts of its faces, then one complete run of
            // corner indices per channel, channel 0 first. The channels are not interleaved.
            for (const auto f : groupFaces) appendIndex(element.data, mesh.counts[f]);
            for (const auto* channel : channels) {
                for (const auto f : groupFaces) {
                    for (std::uint32_t j = 0; j < mesh.counts[f]; ++j) appendIndex(element.data, (*channel)[mesh.faceStart[f] + j]);
                }
            }
            geometry->elements.push_back(std::move(element));
        }
        // Runs last, since it works on the finished sources and elements.
        if (!normals) NormalGeneration::addMissingNormals(*geometry);
        return geometry;
    }

    // The first target of a prim's own binding relationship, the preview purpose first.
    std::optional<std::string> directBinding(const Prim& p) const {
        for (const char* name : {"material:binding:preview", "material:binding"}) {
            const auto found = p.properties.find(name);
            if (found != p.properties.end() && !found->second.targets.empty()) return found->second.targets.front();
        }
        return std::nullopt;
    }

    // The binding that reaches a prim down its namespace: the nearest one, unless an ancestor's binding
    // is stronger than its descendants. The preview purpose is looked for first.
    std::string inheritedBinding(const std::string& path) const {
        std::vector<std::string> ancestry;
        // Collects the prim and its ancestors, outermost first: /A/B/C gives /A, /A/B, /A/B/C. The
        // max keeps the leading slash when /A is shortened, so the loop ends at "/".
        for (std::string at = path; at != "/" && !at.empty(); at = at.substr(0, std::max<std::size_t>(at.rfind('/'), 1))) {
            ancestry.insert(ancestry.begin(), at);
        }
        // The whole ancestry is searched for one purpose before the next, so a preview binding far
        // up beats a plain binding on the mesh itself.
        for (const char* name : {"material:binding:preview", "material:binding"}) {
            std::optional<std::string> bound;
            bool strong = false;
            for (const auto& at : ancestry) {
                const Prim* p = prim(at);
                if (!p) continue;
                const auto found = p->properties.find(name);
                // Walking down, each binding replaces the one above it until a strong one is met,
                // after which nothing below counts. If /A binds M1 and /A/B binds M2, B gets M2,
                // or M1 when A's binding is stronger than its descendants.
                if (found == p->properties.end() || found->second.targets.empty() || strong) continue;
                bound = found->second.targets.front();
                strong = found->second.bindMaterialAs == "strongerThanDescendants";
            }
            if (bound) return *bound;
        }
        return {};
    }

    // The end of a connection chain: either a value or a shader's output, never both. With neither
    // set, the input is unauthored or its chain broke, and callers use their defaults.
    struct Input {
        const Value* value = nullptr;
        std::string shader;  // a connected shader output's prim
        std::string output;
    };

    // Splits /Looks/Mat/Tex.outputs:rgb into /Looks/Mat/Tex and outputs:rgb. The search for the
    // dot starts at the last slash; a path without a property gives an empty second part.
    static std::pair<std::string, std::string> splitProperty(const std::string& path) {
        const auto dot = path.find('.', path.rfind('/'));
        if (dot == std::string::npos) return {path, {}};
        return {path.substr(0, dot), path.substr(dot + 1)};
    }

    // An input's connection followed through interface inputs and graph outputs to a shader's output, else
    // its authored value. A connection beats a value; chains are short and never loop.
    Input resolveInput(const std::string& primPath, const std::string& name) const {
        std::string at = primPath, property = name;
        std::set<std::string> visited;
        for (int depth = 0; depth <= maxConnectionDepth; ++depth) {
            // Coming back to a property already seen means a loop, which resolves to nothing.
            if (!visited.insert(at + "." + property).second) return {};
            const Prim* p = prim(at);
            if (!p) return {};
            const auto found = p->properties.find(property);
            const bool connected = found != p->properties.end() && !found->second.targets.empty();
            if (!connected) {
                // An output with no further connection is taken as computed by its prim. The prim
                // need not be a shader or even declare the output, so callers check shaderId()
                // before relying on it.
                if (property.starts_with("outputs:")) return {nullptr, at, property};
                return {found == p->properties.end() ? nullptr : found->second.resolved(), {}, {}};
            }
            // Only the first target is followed, even when several are authored.
            std::tie(at, property) = splitProperty(found->second.targets.front());
            if (property.empty()) return {};
        }
        return {};
    }

    std::string shaderId(const std::string& path) const {
        const Prim* p = prim(path);
        const auto* id = p ? text(*p, "info:id") : nullptr;
        return id ? *id : std::string();
    }

    // Resolves a material path to a shared material and the coordinates its texture wants. Paths
    // that lead to no preview surface are cached as well, so they are not searched again for each
    // mesh.
    BoundMaterial previewMaterial(const std::string& path, bool doubleSided) {
        if (path.empty()) return {};
        // Sidedness is part of the key because it is stored in the material: a single-sided and a
        // double-sided mesh with the same binding need two objects.
        const auto key = std::make_pair(path, doubleSided);
        if (const auto found = materials_.find(key); found != materials_.end()) return found->second;
        BoundMaterial bound;
        const auto surface = resolveInput(path, "outputs:surface");
        if (!surface.shader.empty() && surface.output == "outputs:surface" && shaderId(surface.shader) == "UsdPreviewSurface") {
            auto material = std::make_shared<ImportScene::Material>();
            material->name = path.substr(path.rfind('/') + 1);
            material->lightingModelName = ImportScene::LightingModel::physicallyBased;
            material->isDoubleSided = doubleSided;
            const auto diffuse = resolveInput(surface.shader, "inputs:diffuseColor");
            // A connection to a shader other than a texture leaves the diffuse contents at the
            // material's default; the authored colour and the grey below are for unconnected
            // inputs and broken chains.
            if (!diffuse.shader.empty()) {
                if (shaderId(diffuse.shader) == "UsdUVTexture") {
                    material->diffuse = texture(diffuse.shader, bound);
                    material->wrapS = wrap(diffuse.shader, "inputs:wrapS");
                    material->wrapT = wrap(diffuse.shader, "inputs:wrapT");
                    material->diffuseScaleBias = scaleBias(diffuse.shader);
                }
            } else if (diffuse.value && diffuse.value->kind == Value::Kind::number && diffuse.value->numbers.size() == 3) {
                const auto& c = diffuse.value->numbers;
                material->diffuse = ImportScene::Color{srgbFromLinear(c[0]), srgbFromLinear(c[1]), srgbFromLinear(c[2]), 1};
            } else {
                // The fallback base colour, linear 0.18, which encodes to about 0.46.
                const float grey = srgbFromLinear(0.18);
                material->diffuse = ImportScene::Color{grey, grey, grey, 1};
            }
            // Reads a plain one-number input. Anything else, including an input driven by a
            // texture, comes back as monostate.
            const auto scalar = [&](const char* input) -> ImportScene::MaterialContents {
                const auto resolved = resolveInput(surface.shader, input);
                if (resolved.value && resolved.value->kind == Value::Kind::number && resolved.value->numbers.size() == 1) {
                    return resolved.value->numbers.front();
                }
                return std::monostate();
            };
            material->metalness = scalar("inputs:metallic");
            material->roughness = scalar("inputs:roughness");
            const auto opacity = scalar("inputs:opacity");
            // The opacity goes in as it is, without 1 - x; a missing or textured opacity leaves
            // the material's default.
            if (const auto* value = std::get_if<double>(&opacity)) material->transparency = *value;
            bound.material = std::move(material);
        }
        materials_[key] = bound;
        return bound;
    }

    // A UsdUVTexture's image, and the primvar its coordinates come from.
    // A UsdUVTexture's image, and the primvar its coordinates come from, through a UsdTransform2d when
    // there is one.
    ImportScene::MaterialContents texture(const std::string& shader, BoundMaterial& bound) const {
        auto st = resolveInput(shader, "inputs:st");
        if (!st.shader.empty() && shaderId(st.shader) == "UsdTransform2d") {
            bound.texcoordTransform = texcoordTransform(st.shader);
            // Steps past the transform node, so the check below sees the primvar reader that feeds
            // it.
            st = resolveInput(st.shader, "inputs:in");
        }
        if (!st.shader.empty() && shaderId(st.shader).starts_with("UsdPrimvarReader")) {
            const auto varname = resolveInput(st.shader, "inputs:varname");
            if (varname.value && !varname.value->texts.empty()) bound.texcoordName = varname.value->texts.front();
        }
        const auto file = resolveInput(shader, "inputs:file");
        if (!file.value || file.value->kind != Value::Kind::asset || file.value->texts.empty()) return std::monostate();
        return textures_(file.value->texts.front());
    }

    // An unauthored mode (or useMetadata) is the image's own, and PNG and JPEG carry none: black.
    ImportScene::TextureWrap wrap(const std::string& shader, const char* input) const {
        const auto resolved = resolveInput(shader, input);
        const std::string mode = resolved.value && !resolved.value->texts.empty() ? resolved.value->texts.front() : "";
        if (mode == "repeat") return ImportScene::TextureWrap::repeat;
        if (mode == "clamp") return ImportScene::TextureWrap::clamp;
        if (mode == "mirror") return ImportScene::TextureWrap::mirror;
        return ImportScene::TextureWrap::black;
    }

    // scale (1, 1, 1, 1) and bias (0, 0, 0, 0) unless authored as four finite numbers.
    ImportScene::TexelScaleBias scaleBias(const std::string& shader) const {
        const auto four = [&](const char* input, std::array<float, 4>& out) {
            const auto resolved = resolveInput(shader, input);
            if (!resolved.value || resolved.value->kind != Value::Kind::number || resolved.value->numbers.size() != 4) return;
            // Filled separately and copied over only when all four are good, so a bad last
            // component cannot leave a half-read value in out. The finite check follows the
            // narrowing to float, which is the form that gets used.
            std::array<float, 4> values;
            for (std::size_t i = 0; i < 4; ++i) {
                values[i] = static_cast<float>(resolved.value->numbers[i]);
                if (!std::isfinite(values[i])) return;
            }
            out = values;
        };
        ImportScene::TexelScaleBias out;
        four("inputs:scale", out.scale);
        four("inputs:bias", out.bias);
        return out;
    }

    // scale (1, 1), rotation 0 degrees and translation (0, 0) unless authored; a value that is not finite
    // leaves the coordinates as they are.
    TexcoordTransform texcoordTransform(const std::string& shader) const {
        const auto pair = [&](const char* input, std::array<double, 2> fallback) {
            const auto resolved = resolveInput(shader, input);
            if (resolved.value && resolved.value->kind == Value::Kind::number && resolved.value->numbers.size() == 2) {
                return std::array<double, 2>{resolved.value->numbers[0], resolved.value->numbers[1]};
            }
            return fallback;
        };
        const auto scale = pair("inputs:scale", {1, 1});
        const auto translation = pair("inputs:translation", {0, 0});
        double degrees = 0;
        const auto rotation = resolveInput(shader, "inputs:rotation");
        if (rotation.value && rotation.value->kind == Value::Kind::number && rotation.value->numbers.size() == 1) {
            degrees = rotation.value->numbers.front();
        }
        const double radians = degrees * std::numbers::pi / 180, c = std::cos(radians), s = std::sin(radians);
        TexcoordTransform out;
        // Rotation times scale, with the translation in the third column. Scale (2, 1), 90 degrees
        // and translation (0.5, 0) take (1, 0) to (2, 0), then (0, 2), then (0.5, 2).
        out.m = {c * scale[0], -s * scale[1], translation[0], s * scale[0], c * scale[1], translation[1]};
        for (const double v : out.m) {
            if (!std::isfinite(v)) return {};
        }
        return out;
    }

    // The look of a mesh without a preview material: its display colour and opacity, when authored.
    std::shared_ptr<const ImportScene::Material> displayMaterial(const Prim& p, bool doubleSided) {
        const auto* colour = numbers(p, "primvars:displayColor");
        // Only the first colour is used, for the whole mesh, even if the primvar holds one per
        // point or face.
        if (!colour || colour->size() < 3) return nullptr;
        const auto* opacity = numbers(p, "primvars:displayOpacity");
        const std::array<double, 5> look{(*colour)[0], (*colour)[1], (*colour)[2], opacity && !opacity->empty() ? opacity->front() : 1.0,
                                         doubleSided ? 1.0 : 0.0};
        // Keyed by bit pattern: a not-a-number colour must not upset the map's ordering.
        std::array<std::uint64_t, 5> key;
        std::memcpy(key.data(), look.data(), sizeof key);
        // Inserts an empty entry on first use and fills it below through the reference, so meshes
        // with the same look share one material.
        auto& material = displayMaterials_[key];
        if (!material) {
            auto made = std::make_shared<ImportScene::Material>();
            made->lightingModelName = ImportScene::LightingModel::physicallyBased;
            made->diffuse = ImportScene::Color{srgbFromLinear(look[0]), srgbFromLinear(look[1]), srgbFromLinear(look[2]), 1};
            made->transparency = look[3];
            made->isDoubleSided = doubleSided;
            material = std::move(made);
        }
        return material;
    }

    std::shared_ptr<const ImportScene::Material> defaultMaterial(bool doubleSided) {
        auto& material = defaultMaterials_[doubleSided ? 1 : 0];
        if (!material) {
            auto made = std::make_shared<ImportScene::Material>();
            made->lightingModelName = ImportScene::LightingModel::physicallyBased;
            made->isDoubleSided = doubleSided;
            material = std::move(made);
        }
        return material;
    }

    // A chain may take up to eight connections; one that is still connected after that resolves to
    // nothing.
    static constexpr int maxConnectionDepth = 8;

    const Layer& layer_;
    const TextureResolver& textures_;
    // The up-axis turn and the unit scale; set by compose() before the walk and constant from then
    // on.
    Transform stage_;
    // Paths of the prims already taken up by the walk.
    std::unordered_set<std::string> composed_;
    std::map<std::pair<std::string, bool>, BoundMaterial> materials_;
    std::map<std::array<std::uint64_t, 5>, std::shared_ptr<const ImportScene::Material>> displayMaterials_;
    std::shared_ptr<const ImportScene::Material> defaultMaterials_[2];
};

}  // namespace

// The sRGB transfer curve: linear 0.5 becomes about 0.735. Negative values take the straight
// segment, so pow never sees one, and nothing is clamped, so colours above 1 stay above 1.
float srgbFromLinear(double linear) {
    const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<float>(encoded);
}

// Gives either the whole tree or an error, never a partial tree. Only Invalid is turned into an
// error text; other exceptions, such as a failed allocation, pass through to the caller.
Expected<std::shared_ptr<ImportScene::Node>, std::string> compose(const Layer& layer, const TextureResolver& textures) {
    try {
        return Composer(layer, textures).compose();
    } catch (const Invalid& fault) {
        return unexpected("usd: " + fault.reason);
    }
}

}  // namespace bw::Usd
