/*
 * Turns an imported payload into a scene the viewer can show. make() validates the payload first
 * and computes its statistics, then builds images, materials and one child node per mesh, in that
 * order, because materials refer to images and meshes to materials by index. The lists therefore
 * keep the payload's order and length. It also estimates how bright the surface is, as one number
 * stored with the model.
 */
#include "modelpreview/viewer/ModelPreviewModel.h"

#include <algorithm>
#include <cmath>

namespace bw {

using Lighting = ModelPreviewPayload::Lighting;

namespace {

// The sRGB transfer curve for values from 0 to 1, with its linear part near black: 0.5 becomes
// about 0.214.
float linear(float srgb) {
    return srgb <= 0.04045f ? srgb / 12.92f : std::pow((srgb + 0.055f) / 1.055f, 2.4f);
}

// Linear luminance of sRGB bytes, averaged over a run of RGBA pixels (every step-th, for large images).
float meanLuminance(const std::vector<std::uint8_t>& rgba) {
    const std::size_t pixels = rgba.size() / 4;
    // 1 is neutral where the result is used as a factor.
    if (pixels == 0) return 1;
    // Keeps the work bounded: 1048576 pixels give a step of 256 and 4096 samples. Below 4096
    // pixels the division gives 0, and the maximum keeps the loop moving.
    const std::size_t step = std::max<std::size_t>(1, pixels / 4096);
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < pixels; i += step, ++counted) {
        const std::uint8_t* p = &rgba[i * 4];
        sum += 0.2126 * linear(p[0] / 255.0f) + 0.7152 * linear(p[1] / 255.0f) + 0.0722 * linear(p[2] / 255.0f);
    }
    return float(sum / double(counted));
}

// The mean over all meshes, weighted by triangle count and not by area: 300 triangles of luminance
// 1 and 100 of 0.2 give (300 + 20) / 400 = 0.8. A payload without triangles gives 1.
float surfaceLuminanceOf(const ModelPreviewPayload& payload) {
    std::vector<float> textureLuminance;
    for (const auto& texture : payload.textures) textureLuminance.push_back(meanLuminance(texture.pixels));
    double sum = 0, weight = 0;
    for (const auto& mesh : payload.meshes) {
        float luminance = 1;  // no material: the default white
        if (mesh.material >= 0) {
            // The index has no upper check here, so it must already be below materials.size().
            const auto& material = payload.materials[std::size_t(mesh.material)];
            if (material.texture >= 0 && std::size_t(material.texture) < textureLuminance.size()) {
                luminance = textureLuminance[std::size_t(material.texture)];
            } else {
                luminance = 0.2126f * linear(material.color[0]) + 0.7152f * linear(material.color[1]) +
                            0.0722f * linear(material.color[2]);
            }
        }
        // Vertex colours darken whatever lies beneath, be it a texture, a plain colour or the
        // default white.
        if (!mesh.colors.empty()) luminance *= meanLuminance(mesh.colors);
        const auto triangles = double(mesh.triangleCount());
        sum += luminance * triangles;
        weight += triangles;
    }
    return weight > 0 ? float(sum / weight) : 1;
}

}  // namespace

Expected<std::shared_ptr<const ModelPreviewModel>, ModelPreviewPayloadError> ModelPreviewModel::make(
    const ModelPreviewPayload& payload, const ModelPreviewLimits& limits) {
    if (auto error = payload.validate(limits)) return unexpected(*error);
    auto statistics = ModelPreviewStatistics::of(payload);
    if (!statistics) return unexpected(ModelPreviewPayloadError::empty);

    std::vector<std::shared_ptr<const Image>> textures;
    for (const auto& texture : payload.textures) {
        if (texture.width < 1 || texture.height < 1 ||
            texture.pixels.size() != std::size_t(texture.width * texture.height * 4)) {
            textures.push_back(nullptr);  // keeps its place; its materials show their colour
            continue;
        }
        textures.push_back(std::make_shared<const Image>(Image{texture.width, texture.height, 1, texture.pixels}));
    }
    std::vector<std::shared_ptr<const ViewerMaterial>> materials;
    for (const auto& material : payload.materials) materials.push_back(makeMaterial(material, textures));

    auto content = ViewerNode::make();
    for (const auto& mesh : payload.meshes) {
        // makeGeometry() creates the object non-const, so casting the const away to attach the
        // material is well defined.
        auto geometry = std::const_pointer_cast<ViewerGeometry>(makeGeometry(mesh));
        if (mesh.material >= 0) geometry->materials = {materials[std::size_t(mesh.material)]};
        auto child = ViewerNode::make();
        child->geometry = std::move(geometry);
        content->addChild(std::move(child));
    }
    const Float3 center = statistics->center();
    // Shifts the meshes so that their centre lies at the origin: a centre of (2, 0, 5) gives the
    // position (-2, 0, -5). The offset sits on the inner node, which leaves the root's own
    // transform free.
    content->position = {-center.x, -center.y, -center.z};
    auto root = ViewerNode::make();
    root->addChild(std::move(content));
    return std::shared_ptr<const ModelPreviewModel>(
        new ModelPreviewModel(*statistics, std::move(root), surfaceLuminanceOf(payload)));
}

// A model of a single point has radius 0; callers get 1 for that and for a non-finite radius, so
// they can divide by it.
float ModelPreviewModel::radius() const {
    const float r = statistics_.radius();
    return std::isfinite(r) && r > 0 ? r : 1;
}

// An attribute array is used only if its length fits the vertex count: 4 vertices need 12 normal,
// 8 texture coordinate and 16 colour values. Normals that do not fit are generated, the other two
// are left out.
std::shared_ptr<const ViewerGeometry> ModelPreviewModel::makeGeometry(const ModelPreviewPayload::Mesh& mesh) {
    auto geometry = std::make_shared<ViewerGeometry>();
    const std::size_t v = mesh.positions.size() / 3;
    geometry->positions = mesh.positions;
    geometry->normals = mesh.normals.size() == 3 * v ? mesh.normals : generatedNormals(mesh.positions, mesh.indices);
    if (mesh.texcoords.size() == 2 * v) geometry->texcoords = mesh.texcoords;
    if (mesh.colors.size() == 4 * v) geometry->colors = mesh.colors;
    geometry->elements.push_back({ViewerGeometryElement::Primitive::triangles, mesh.indices});
    return geometry;
}

// Adds each triangle's cross product to its three corners and normalizes the sums. The cross
// product's length is twice the triangle's area, so larger triangles count for more, and corners
// that share a vertex index are shaded smoothly. For (0,0,0), (1,0,0), (0,1,0) it is (0, 0, 1).
std::vector<float> ModelPreviewModel::generatedNormals(const std::vector<float>& positions,
                                                       const std::vector<std::uint32_t>& indices) {
    const std::size_t v = positions.size() / 3;
    std::vector<float> sums(3 * v, 0.0f);
    auto point = [&](std::size_t i) { return Float3{positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]}; };
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const std::size_t a = indices[t], b = indices[t + 1], c = indices[t + 2];
        if (a >= v || b >= v || c >= v) continue;
        const Float3 n = Float3::cross(point(b) - point(a), point(c) - point(a));
        // One infinite or NaN value would spoil the sum of each vertex the triangle touches, and
        // with it the neighbouring triangles.
        if (!std::isfinite(n.x) || !std::isfinite(n.y) || !std::isfinite(n.z)) continue;
        for (std::size_t corner : {a, b, c}) {
            sums[3 * corner] += n.x;
            sums[3 * corner + 1] += n.y;
            sums[3 * corner + 2] += n.z;
        }
    }
    for (std::size_t i = 0; i < v; ++i) {
        // A vertex without a usable triangle has a zero sum and gets the upward normal.
        const Float3 n = Float3{sums[3 * i], sums[3 * i + 1], sums[3 * i + 2]}.normalizedOr({0, 1, 0});
        sums[3 * i] = n.x;
        sums[3 * i + 1] = n.y;
        sums[3 * i + 2] = n.z;
    }
    return sums;
}

std::shared_ptr<const ViewerMaterial> ModelPreviewModel::makeMaterial(
    const ModelPreviewPayload::Material& material, const std::vector<std::shared_ptr<const Image>>& textures) {
    auto made = std::make_shared<ViewerMaterial>();
    switch (material.lighting) {
    case Lighting::blinn: made->lightingModel = ViewerMaterial::LightingModel::blinn; break;
    case Lighting::physicallyBased: made->lightingModel = ViewerMaterial::LightingModel::physicallyBased; break;
    case Lighting::lambert: made->lightingModel = ViewerMaterial::LightingModel::lambert; break;
    case Lighting::phong: made->lightingModel = ViewerMaterial::LightingModel::phong; break;
    case Lighting::constant: made->lightingModel = ViewerMaterial::LightingModel::constant; break;
    }
    const auto texture = material.texture;
    // The entry is null for an image that make() could not use, and the material then falls back
    // to its colour.
    if (texture >= 0 && std::size_t(texture) < textures.size() && textures[std::size_t(texture)]) {
        made->diffuse = textures[std::size_t(texture)];
    } else {
        made->diffuse = ViewerMaterial::Color{material.color[0], material.color[1], material.color[2], 1};
    }
    // The colour's alpha travels here, which is why the diffuse colour above is given 1. It is
    // passed on as it is: 0.25 stays 0.25 and does not become 0.75.
    if (material.color[3] < 1) made->transparency = material.color[3];
    made->metalness = material.metalness;
    made->roughness = material.roughness;
    made->isDoubleSided = material.isDoubleSided;
    const auto wrap = [](ModelPreviewPayload::Wrap mode) {
        switch (mode) {
        case ModelPreviewPayload::Wrap::clamp: return ViewerMaterial::Wrap::clamp;
        case ModelPreviewPayload::Wrap::mirror: return ViewerMaterial::Wrap::mirror;
        case ModelPreviewPayload::Wrap::black: return ViewerMaterial::Wrap::black;
        case ModelPreviewPayload::Wrap::repeat: break;
        }
        return ViewerMaterial::Wrap::repeat;
    };
    made->wrapS = wrap(material.wrapS);
    made->wrapT = wrap(material.wrapT);
    return made;
}

}  // namespace bw
