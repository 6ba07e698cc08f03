/*
 * Turns a scene into OpenGL draw calls in two stages. frameOf() walks the node tree on the CPU and
 * gathers lights, draw items and a projection in camera space; render() then counts what that
 * frame would shade and, within the limit, draws the items in the order frameOf() gave them.
 * Geometry and images are uploaded on first use into caches keyed by address, whose entries hold
 * weak references and are swept at the start of render(). The shaders and the C++ code agree on
 * attribute locations, uniform names, the light limit and the lighting model numbers, so these
 * must change together.
 */
#include "modelpreview/viewer/ViewerRenderer.h"

#include "modelpreview/viewer/ViewerDrawCost.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace bw {

namespace {

// Must equal the sizes of uLightDirection and uLightColor in the fragment shader, because
// uLightCount is the bound of the loop that indexes them.
constexpr int maxLights = 8;

// Attribute locations 0 to 3 are the ones mesh() fills. vPosition stays in camera space, where the
// eye is the origin, so the fragment shader gets the view direction by negating it.
const char* vertexShader = R"(#version 330 core
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aTexcoord;
layout(location = 3) in vec4 aColor;
uniform mat4 uModelView;
uniform mat4 uProjection;
uniform mat3 uNormalMatrix;
out vec3 vPosition;
out vec3 vNormal;
out vec2 vTexcoord;
out vec4 vColor;
void main() {
    vec4 p = uModelView * vec4(aPosition, 1.0);
    vColor = aColor;
    vPosition = p.xyz;
    vNormal = uNormalMatrix * aNormal;
    vTexcoord = aTexcoord;
    gl_Position = uProjection * p;
}
)";

// Texels are divided by their alpha before lighting and the result is multiplied by alpha again at
// the end, as the blend function in render() expects. rolledOff() leaves 0.8 as it is, maps 1.0 to
// about 0.926 and 2.0 to just under 1. The environment is read by elevation: straight up gives v =
// 0, the first uploaded row, and the horizon 0.5. Roughness is held at 0.04 or more so that a2
// cannot reach zero. The constant model skips exposure and roll-off.
const char* fragmentShader = R"(#version 330 core
in vec3 vPosition;
in vec3 vNormal;
in vec2 vTexcoord;
in vec4 vColor;  // sRGB, straight alpha; white without vertex colours
uniform int uLightingModel;  // 0 blinn, 1 physically based, 2 lambert, 3 phong, 4 constant
uniform vec4 uDiffuseColor;  // sRGB, straight alpha
uniform bool uHasTexture;
uniform sampler2D uTexture;  // premultiplied sRGB
uniform float uTransparency;
uniform float uMetalness;
uniform float uRoughness;
uniform vec3 uAmbient;
uniform int uLightCount;
uniform vec3 uLightDirection[8];  // where each light shines to, in camera space
uniform vec3 uLightColor[8];
uniform bool uHasEnvironment;
uniform sampler2D uEnvironment;
uniform float uEnvironmentIntensity;
uniform mat3 uCameraToWorld;
uniform float uExposure;
out vec4 fragColor;

const float PI = 3.14159265;
vec3 toLinear(vec3 c) { return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(0.04045, c)); }
vec3 toSrgb(vec3 c) {
    c = clamp(c, 0.0, 1.0);
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, c));
}
// Linear light passes below the knee and rolls off smoothly towards 1 above it, so highlights never clip.
vec3 rolledOff(vec3 c) {
    const float knee = 0.8;
    vec3 over = max(c - knee, 0.0);
    return min(c, vec3(knee)) + (1.0 - knee) * (1.0 - exp(-over / (1.0 - knee)));
}
vec3 environment(vec3 direction) {
    if (!uHasEnvironment) return vec3(0.0);
    vec3 d = normalize(uCameraToWorld * direction);
    float v = 0.5 - asin(clamp(d.y, -1.0, 1.0)) / PI;
    return toLinear(texture(uEnvironment, vec2(0.5, v)).rgb) * uEnvironmentIntensity;
}

void main() {
    vec4 base = uDiffuseColor;
    if (uHasTexture) {
        vec4 t = texture(uTexture, vTexcoord);
        base = vec4(t.a > 0.0 ? t.rgb / t.a : vec3(0.0), t.a);
    }
    vec3 albedo = toLinear(base.rgb) * toLinear(vColor.rgb);
    float alpha = clamp(base.a * vColor.a * uTransparency, 0.0, 1.0);
    vec3 N = normalize(vNormal);
    if (!gl_FrontFacing) N = -N;
    vec3 V = normalize(-vPosition);
    vec3 color;
    if (uLightingModel == 4) {
        color = albedo;
    } else {
        // Every lit model takes one physically based path, so a white surface looks the same whichever
        // format it came from; Blinn, Phong and Lambert differ only in their material's values.
        float metal = clamp(uMetalness, 0.0, 1.0);
        float rough = clamp(uRoughness, 0.04, 1.0);
        float a2 = rough * rough * rough * rough;
        vec3 F0 = mix(vec3(0.04), albedo, metal);
        float NdV = max(dot(N, V), 1e-4);
        float k = (rough + 1.0) * (rough + 1.0) / 8.0;
        vec3 lit = vec3(0.0);
        for (int i = 0; i < uLightCount; ++i) {
            vec3 L = -uLightDirection[i];
            float NdL = max(dot(N, L), 0.0);
            if (NdL <= 0.0) continue;
            vec3 H = normalize(L + V);
            float NdH = max(dot(N, H), 0.0);
            float d = NdH * NdH * (a2 - 1.0) + 1.0;
            float D = a2 / (PI * d * d);
            float G = NdV / (NdV * (1.0 - k) + k) * NdL / (NdL * (1.0 - k) + k);
            vec3 F = F0 + (1.0 - F0) * pow(1.0 - max(dot(H, V), 0.0), 5.0);
            vec3 specular = D * G * F / (4.0 * NdV * NdL + 1e-4);
            vec3 kd = (1.0 - F) * (1.0 - metal);
            // Light intensity as irradiance: a white light of 1000 shows a white diffuse surface white.
            lit += (kd * albedo + specular * PI) * uLightColor[i] * NdL;
        }
        vec3 Fv = F0 + (max(vec3(1.0 - rough), F0) - F0) * pow(1.0 - NdV, 5.0);
        vec3 ambient = albedo * (1.0 - metal) * (uAmbient + environment(N) * (1.0 - Fv));
        vec3 reflection = environment(reflect(-V, N)) * Fv;
        color = rolledOff((lit + ambient + reflection) * uExposure);
    }
    fragColor = vec4(toSrgb(color) * alpha, alpha);
}
)";

// One triangle that covers the viewport, coloured from the bottom edge to the top.
const char* backdropVertexShader = R"(#version 330 core
out float vHeight;
void main() {
    vec2 corner = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    vHeight = corner.y * 0.5 + 0.5;
    gl_Position = vec4(corner, 1.0, 1.0);
}
)";

// vHeight is 0 at the bottom edge and 1 at the top; it goes on to 2 at the triangle's tip, which
// lies outside the viewport. The colours are mixed as given, with no conversion to linear light,
// and the result is opaque.
const char* backdropFragmentShader = R"(#version 330 core
in float vHeight;
uniform vec3 uTop;
uniform vec3 uBottom;
out vec4 fragColor;
void main() { fragColor = vec4(mix(uBottom, uTop, clamp(vHeight, 0.0, 1.0)), 1.0); }
)";

// Returns 0 when the source does not compile, with the shader object already deleted, so link()
// has only the names to test.
GLuint compile(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

std::array<float, 16> perspective(float fieldOfViewDegrees, float aspect, float zNear, float zFar) {
    const float f = 1.0f / std::tan(fieldOfViewDegrees * 3.14159265f / 360.0f);
    std::array<float, 16> m{};
    m[0] = f / aspect;
    m[5] = f;
    m[10] = (zFar + zNear) / (zNear - zFar);
    m[11] = -1;
    m[14] = 2 * zFar * zNear / (zNear - zFar);
    return m;
}

// The upper 3 x 3 of the inverse transpose, column-major, for normals.
std::array<float, 9> normalMatrix(const Matrix4& m) {
    // Reading at(c, r) while filling column c is what transposes the inverse. A model stretched by
    // 2 along x gets its normals' x halved, which keeps them perpendicular to the surface; the
    // fragment shader restores their length.
    const Matrix4 inverse = inverseAffine(m);
    std::array<float, 9> n{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) n[std::size_t(c * 3 + r)] = inverse.at(c, r);
    return n;
}

// Colours are decoded first and scaled afterwards, so intensity acts on linear light. An sRGB
// channel of 0.5 decodes to about 0.214, and at intensity 500 becomes 0.107. Intensities above
// 1000 give values above 1.
std::array<float, 3> linearColor(Float3 srgb, float intensity) {
    auto channel = [](float c) {
        return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    };
    const float k = intensity / 1000.0f;
    return {channel(srgb.x) * k, channel(srgb.y) * k, channel(srgb.z) * k};
}

// One geometry placed in the camera's space. The shared pointer keeps the geometry alive until the
// frame has been drawn.
struct DrawItem {
    Matrix4 modelView;
    std::shared_ptr<const ViewerGeometry> geometry;
    float depth = 0;  // view-space z of the geometry's centre
    bool transparent = false;
};

}  // namespace

// The GPU copy of one geometry. The weak owner lets collectGarbage() see when the geometry is gone
// without keeping it alive. The destructor issues GL calls, so entries may only be erased while
// the context is current.
struct ViewerRenderer::GpuMesh {
    std::weak_ptr<const ViewerGeometry> owner;
    GLuint vertexArray = 0;
    // Positions, normals, texture coordinates and colours, in the order of the shader's attribute
    // locations. A buffer whose data is absent keeps its name but is never filled.
    GLuint buffers[4] = {0, 0, 0, 0};
    // Runs parallel to the geometry's elements: render() picks the buffer for element e by the
    // same index.
    std::vector<GLuint> elementBuffers;
    bool hasTexcoords = false;

    ~GpuMesh() {
        glDeleteBuffers(GLsizei(elementBuffers.size()), elementBuffers.data());
        glDeleteBuffers(4, buffers);
        glDeleteVertexArrays(1, &vertexArray);
    }
};

// The GPU copy of one image, with the same weak ownership and the same need for a current context
// as GpuMesh.
struct ViewerRenderer::GpuTexture {
    std::weak_ptr<const Image> owner;
    GLuint name = 0;
    ~GpuTexture() { glDeleteTextures(1, &name); }
};

namespace {

// Returns 0 if either shader fails to compile or the program fails to link. GL ignores the
// deletion of name 0, so the failure path need not check which of the two exists.
GLuint link(const char* vertexSource, const char* fragmentSource) {
    GLuint vs = compile(GL_VERTEX_SHADER, vertexSource);
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragmentSource);
    if (!vs || !fs) {
        glDeleteShader(vs);
        glDeleteShader(fs);
        return 0;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // An attached shader is only marked for deletion here; GL frees it together with the program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

}  // namespace

// A failed link returns null and lets the destructor delete whichever program was made; the names
// still at 0 are ignored by GL.
std::unique_ptr<ViewerRenderer> ViewerRenderer::make() {
    std::unique_ptr<ViewerRenderer> renderer(new ViewerRenderer());
    renderer->program_ = link(vertexShader, fragmentShader);
    renderer->backdropProgram_ = link(backdropVertexShader, backdropFragmentShader);
    if (!renderer->program_ || !renderer->backdropProgram_) return nullptr;
    // The core profile refuses to draw without a bound vertex array, even when the vertex shader
    // reads no attributes, as the backdrop's does not.
    glGenVertexArrays(1, &renderer->emptyVertexArray_);
    return renderer;
}

ViewerRenderer::~ViewerRenderer() {
    meshes_.clear();
    textures_.clear();
    glDeleteVertexArrays(1, &emptyVertexArray_);
    glDeleteProgram(backdropProgram_);
    glDeleteProgram(program_);
}

// Draws the three vertices that the shader derives from gl_VertexID. With the depth test off
// nothing is written to the depth buffer, so the model drawn afterwards is always in front. The
// state switched off here is set again by render() before it draws items.
void ViewerRenderer::drawBackdrop(const ViewerBackdrop& backdrop) {
    auto srgb = [](Float3 c) { return Float3{std::clamp(c.x, 0.0f, 1.0f), std::clamp(c.y, 0.0f, 1.0f), std::clamp(c.z, 0.0f, 1.0f)}; };
    const Float3 top = srgb(backdrop.top), bottom = srgb(backdrop.bottom);
    glUseProgram(backdropProgram_);
    glUniform3f(glGetUniformLocation(backdropProgram_, "uTop"), top.x, top.y, top.z);
    glUniform3f(glGetUniformLocation(backdropProgram_, "uBottom"), bottom.x, bottom.y, bottom.z);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glBindVertexArray(emptyVertexArray_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    glUseProgram(0);
}

// The caches are keyed by raw address, and a new geometry or image may be given the address of a
// freed one. Erasing expired entries before a frame looks anything up stops it from finding the
// old object's data under the new object's key.
void ViewerRenderer::collectGarbage() {
    std::erase_if(meshes_, [](const auto& entry) { return entry.second->owner.expired(); });
    std::erase_if(textures_, [](const auto& entry) { return entry.second->owner.expired(); });
}

// Returns the cached GPU copy, uploading it on the first call. Later changes to a geometry's
// arrays are not noticed, since only its address is looked up. The reference stays valid until the
// entry is erased, even if the map grows.
ViewerRenderer::GpuMesh& ViewerRenderer::mesh(const std::shared_ptr<const ViewerGeometry>& geometry) {
    auto& slot = meshes_[geometry.get()];
    if (slot) return *slot;
    slot = std::make_unique<GpuMesh>();
    GpuMesh& gpu = *slot;
    gpu.owner = geometry;
    glGenVertexArrays(1, &gpu.vertexArray);
    glBindVertexArray(gpu.vertexArray);
    glGenBuffers(4, gpu.buffers);
    const std::size_t v = geometry->positions.size() / 3;
    auto attribute = [&](GLuint index, GLuint buffer, const std::vector<float>& data, int components) {
        // glVertexAttribPointer records the buffer bound at that moment, so the bind has to come
        // before it.
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(), GL_STATIC_DRAW);
        glVertexAttribPointer(index, components, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(index);
    };
    attribute(0, gpu.buffers[0], geometry->positions, 3);
    if (geometry->normals.size() == 3 * v) {
        attribute(1, gpu.buffers[1], geometry->normals, 3);
    } else {
        glVertexAttrib3f(1, 0, 1, 0);
    }
    // Coordinates that do not number exactly two per vertex are not uploaded, and render() then
    // draws textured materials in plain white.
    gpu.hasTexcoords = geometry->texcoords.size() == 2 * v;
    if (gpu.hasTexcoords) attribute(2, gpu.buffers[2], geometry->texcoords, 2);
    if (geometry->colors.size() == 4 * v) {
        glBindBuffer(GL_ARRAY_BUFFER, gpu.buffers[3]);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(geometry->colors.size()), geometry->colors.data(), GL_STATIC_DRAW);
        // Colours are bytes, unlike the float attributes above; GL_TRUE normalises them, so 255
        // reaches the shader as 1.0.
        glVertexAttribPointer(3, 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, nullptr);
        glEnableVertexAttribArray(3);
    }
    for (const auto& element : geometry->elements) {
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(element.indices.size() * sizeof(std::uint32_t)),
                     element.indices.data(), GL_STATIC_DRAW);
        gpu.elementBuffers.push_back(buffer);
    }
    // The element buffer binding is part of the vertex array's state. Unbinding the array first
    // keeps later element buffer binds from altering this mesh.
    glBindVertexArray(0);
    return gpu;
}

// Uploads on first use and returns the GL name. A first call also leaves the texture bound to the
// active unit, but a cached one binds nothing, so callers bind the result themselves and must
// select the unit beforehand.
unsigned ViewerRenderer::texture(const std::shared_ptr<const Image>& image, bool environment) {
    auto& slot = textures_[image.get()];
    if (slot) return slot->name;
    slot = std::make_unique<GpuTexture>();
    slot->owner = image;
    glGenTextures(1, &slot->name);
    glBindTexture(GL_TEXTURE_2D, slot->name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Stored as plain RGBA8, not as an sRGB format, because the fragment shader does the decoding;
    // an sRGB format would decode twice.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(image->width), GLsizei(image->height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image->pixels.data());
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The environment runs from zenith to nadir, so repeating it would blend the two at its edges.
    const GLint wrap = environment ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    // Read only where a material wraps with black.
    const GLfloat black[4] = {0, 0, 0, 1};
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, black);
    return slot->name;
}

namespace {

// Repeat leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
GLint glWrap(ViewerMaterial::Wrap wrap) {
    switch (wrap) {
    case ViewerMaterial::Wrap::clamp: return GL_CLAMP_TO_EDGE;
    case ViewerMaterial::Wrap::mirror: return GL_MIRRORED_REPEAT;
    case ViewerMaterial::Wrap::black: return GL_CLAMP_TO_BORDER;
    case ViewerMaterial::Wrap::repeat: break;
    }
    return GL_REPEAT;
}

// What one frame draws, in the camera's space.
struct Frame {
    Float3 ambient{0, 0, 0};
    // Parallel lists in linear light, holding no more than maxLights entries; ambient lights are
    // summed separately and do not count towards that limit.
    std::vector<Float3> lightDirections, lightColors;
    std::vector<DrawItem> items;  // opaque first, then transparent back to front
    std::array<float, 16> projection{};
};

// Builds the frame without any GL call, which lets estimatedFragments() and render() judge exactly
// the same items and projection.
Frame frameOf(const ViewerScene& scene, const ViewerNode& pointOfView, int width, int height) {
    Frame frame;
    const ViewerCamera camera = pointOfView.camera.value_or(ViewerCamera{});
    const Matrix4 view = inverseAffine(pointOfView.worldTransform());
    auto& items = frame.items;
    // Distances in front of the camera. farthest starts at 0, so a scene wholly behind the camera
    // leaves it there, while nearest can turn negative.
    float nearest = INFINITY, farthest = 0;
    scene.rootNode->enumerateHierarchy([&](const ViewerNode& node) {
        const Matrix4 modelView = view * node.worldTransform();
        if (node.light) {
            const auto c = linearColor(node.light->color, node.light->intensity);
            // Any other type of light is treated as directional, shining along its node's -z. Once
            // maxLights are held, further ones met in the walk are left out.
            if (node.light->type == ViewerLight::Type::ambient) {
                frame.ambient = frame.ambient + Float3{c[0], c[1], c[2]};
            } else if (int(frame.lightDirections.size()) < maxLights) {
                frame.lightDirections.push_back(transformDirection(modelView, {0, 0, -1}).normalized());
                frame.lightColors.push_back({c[0], c[1], c[2]});
            }
        }
        // A node may carry both a light and a geometry, so this comes after the light has been
        // taken.
        if (!node.geometry || node.geometry->elements.empty()) return;
        auto box = node.geometry->boundingBox();
        if (!box) return;
        DrawItem item{modelView, node.geometry};
        const Float3 centre = transformPoint(modelView, (box->first + box->second) * 0.5f);
        item.depth = centre.z;
        for (const auto& material : node.geometry->materials) {
            const bool textured = std::holds_alternative<std::shared_ptr<const Image>>(material->diffuse);
            const float alpha = textured ? 1 : std::get<ViewerMaterial::Color>(material->diffuse)[3];
            // Transparency is a factor in which 1 is opaque: 0.8 with a colour alpha of 0.5 gives
            // 0.4. One such material moves the whole geometry into the transparent group.
            if (material->transparency * alpha < 1) item.transparent = true;
        }
        // The bits of the counter choose between low and high: corner 5 (binary 101) is high x,
        // low y, high z. An affine transform takes the box's extremes to its corners, so eight
        // points bound the depth of all the vertices.
        for (int corner = 0; corner < 8; ++corner) {
            const Float3 p{corner & 1 ? box->second.x : box->first.x, corner & 2 ? box->second.y : box->first.y,
                           corner & 4 ? box->second.z : box->first.z};
            // The camera looks down -z, so the sign is flipped to get a distance.
            const float depth = -transformPoint(modelView, p).z;
            nearest = std::min(nearest, depth);
            farthest = std::max(farthest, depth);
        }
        items.push_back(std::move(item));
    });
    // Leaves the projection all zero; both callers stop or count nothing for such a frame.
    if (items.empty() || width < 1 || height < 1) return frame;

    float zNear = camera.zNear, zFar = camera.zFar;
    if (camera.automaticallyAdjustsZRange) {
        // Depths from 2 to 10 give a range of 1.98 to 10.1. The margin keeps a flat model facing
        // the camera from having equal planes. If the model reaches behind the camera, zNear falls
        // back to zFar / 10000, as it must stay positive.
        zFar = std::max(farthest * 1.01f, 1e-3f);
        zNear = std::max(nearest * 0.99f, zFar * 1e-4f);
    }
    std::stable_partition(items.begin(), items.end(), [](const DrawItem& item) { return !item.transparent; });
    auto firstTransparent = std::find_if(items.begin(), items.end(), [](const DrawItem& i) { return i.transparent; });
    // View-space z is negative in front of the camera, so ascending order is back to front: -10
    // comes before -2. Both steps are stable, so items of equal depth keep the order of the walk
    // and do not flicker between frames.
    std::stable_sort(firstTransparent, items.end(), [](const DrawItem& a, const DrawItem& b) { return a.depth < b.depth; });
    frame.projection = perspective(camera.fieldOfView, float(width) / float(height), zNear, zFar);
    return frame;
}

// Adds up the cost of the items, each taken through its own model-view-projection matrix. Kept in
// double because the total can exceed what an int holds.
double shadedFragments(const Frame& frame, int width, int height) {
    Matrix4 projection;
    projection.m = frame.projection;
    double fragments = 0;
    for (const auto& item : frame.items) fragments += ViewerDrawCost::shadedFragments(*item.geometry, projection * item.modelView, width, height);
    return fragments;
}

}  // namespace

std::string_view describe(ViewerDrawError error) {
    switch (error) {
    case ViewerDrawError::notDrawable: return "could not draw the model";
    // The number repeats ViewerRenderer::maxOverdraw and has to be changed along with it.
    case ViewerDrawError::tooCostly: return "too costly to draw: the model would shade more than 64 times the view's pixels";
    }
    return "could not draw the model";
}

// Gives 0 for an empty view, as for a scene with nothing to draw.
double ViewerRenderer::estimatedFragments(const ViewerScene& scene, const ViewerNode& pointOfView, int width, int height) {
    if (width < 1 || height < 1) return 0;
    return shadedFragments(frameOf(scene, pointOfView, width, height), width, height);
}

// Clears, draws the backdrop, then decides whether the model may be drawn, so each early return
// leaves a finished picture without the model. At 800 x 600 the limit is 64 x 480,000 = 30,720,000
// fragments; a frame of exactly that many is still drawn. A scene without items counts as success.
Expected<void, ViewerDrawError> ViewerRenderer::render(const ViewerScene& scene, const ViewerNode& pointOfView, int width,
                                                       int height) {
    collectGarbage();
    glViewport(0, 0, width, height);
    glClearColor(scene.background[0], scene.background[1], scene.background[2], scene.background[3]);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (width < 1 || height < 1) return {};
    if (scene.backdrop) drawBackdrop(*scene.backdrop);

    const Frame frame = frameOf(scene, pointOfView, width, height);
    const auto& items = frame.items;
    if (items.empty()) return {};
    // One draw call cannot be interrupted, so what it would cost is counted first.
    if (shadedFragments(frame, width, height) > maxOverdraw * double(width) * double(height))
        return unexpected(ViewerDrawError::tooCostly);
    const Float3 ambient = frame.ambient;
    const auto& lightDirections = frame.lightDirections;
    const auto& lightColors = frame.lightColors;
    const auto& projection = frame.projection;

    glUseProgram(program_);
    auto uniform = [&](const char* name) { return glGetUniformLocation(program_, name); };
    glUniformMatrix4fv(uniform("uProjection"), 1, GL_FALSE, projection.data());
    glUniform3f(uniform("uAmbient"), ambient.x, ambient.y, ambient.z);
    glUniform1i(uniform("uLightCount"), GLint(lightDirections.size()));
    if (!lightDirections.empty()) {
        // Reads the vector as one run of floats, which relies on Float3 being three packed floats.
        // Array entries beyond uLightCount keep older values, which the shader does not read.
        glUniform3fv(uniform("uLightDirection"), GLsizei(lightDirections.size()), &lightDirections[0].x);
        glUniform3fv(uniform("uLightColor"), GLsizei(lightColors.size()), &lightColors[0].x);
    }
    // Takes directions back to world space, where the environment's up is defined; the translation
    // is left out.
    const Matrix4 cameraToWorld = pointOfView.worldTransform();
    std::array<float, 9> rotation{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) rotation[std::size_t(c * 3 + r)] = cameraToWorld.at(r, c);
    glUniformMatrix3fv(uniform("uCameraToWorld"), 1, GL_FALSE, rotation.data());
    // Unit 0 serves the material textures and unit 1 the environment, which stays bound for the
    // whole frame.
    glUniform1i(uniform("uTexture"), 0);
    glUniform1i(uniform("uEnvironment"), 1);
    glUniform1i(uniform("uHasEnvironment"), scene.lightingEnvironment ? 1 : 0);
    glUniform1f(uniform("uEnvironmentIntensity"), scene.lightingEnvironmentIntensity);
    // A NaN, infinite, zero or negative exposure counts as 1.
    glUniform1f(uniform("uExposure"), std::isfinite(scene.exposure) && scene.exposure > 0 ? scene.exposure : 1.0f);
    if (scene.lightingEnvironment) {
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, texture(scene.lightingEnvironment, true));
        // The material loop binds its textures without choosing a unit, so unit 0 has to be active
        // again by then.
        glActiveTexture(GL_TEXTURE0);
    }

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glEnable(GL_BLEND);
    // For colours already multiplied by alpha: red at alpha 0.25 arrives as (0.25, 0, 0, 0.25) and
    // keeps 75 % of what is behind it.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    static const ViewerMaterial defaultMaterial;
    for (const auto& item : items) {
        // Must come before the bind below, because a first upload ends with no vertex array bound.
        GpuMesh& gpu = mesh(item.geometry);
        glBindVertexArray(gpu.vertexArray);
        // Without a colour array the attribute reads this value, which belongs to the context, not the mesh.
        glVertexAttrib4f(3, 1, 1, 1, 1);
        glUniformMatrix4fv(uniform("uModelView"), 1, GL_FALSE, item.modelView.m.data());
        glUniformMatrix3fv(uniform("uNormalMatrix"), 1, GL_FALSE, normalMatrix(item.modelView).data());
        // Transparent items are still hidden by opaque ones in front, but leave no depth of their
        // own that could hide other transparent surfaces.
        glDepthMask(item.transparent ? GL_FALSE : GL_TRUE);
        const auto& elements = item.geometry->elements;
        const auto& materials = item.geometry->materials;
        for (std::size_t e = 0; e < elements.size(); ++e) {
            // Materials are reused in turn when there are fewer than elements: with two materials,
            // elements 0, 1, 2 take materials 0, 1, 0.
            const ViewerMaterial& material = materials.empty() ? defaultMaterial : *materials[e % materials.size()];
            // Passes the enumeration's numeric value, so its order must match the numbers listed
            // beside uLightingModel.
            glUniform1i(uniform("uLightingModel"), GLint(material.lightingModel));
            const auto* image = std::get_if<std::shared_ptr<const Image>>(&material.diffuse);
            const bool textured = image && *image && gpu.hasTexcoords;
            glUniform1i(uniform("uHasTexture"), textured ? 1 : 0);
            if (textured) {
                glBindTexture(GL_TEXTURE_2D, texture(*image, false));
                // Set at each use: materials sharing one image may wrap it differently.
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, glWrap(material.wrapS));
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, glWrap(material.wrapT));
                glUniform4f(uniform("uDiffuseColor"), 1, 1, 1, 1);
            } else {
                // An image that is null or has no usable coordinates is replaced by white, since
                // the variant then holds no colour.
                const auto color = image ? ViewerMaterial::Color{1, 1, 1, 1} : std::get<ViewerMaterial::Color>(material.diffuse);
                glUniform4f(uniform("uDiffuseColor"), color[0], color[1], color[2], color[3]);
            }
            glUniform1f(uniform("uTransparency"), material.transparency);
            glUniform1f(uniform("uMetalness"), material.metalness);
            glUniform1f(uniform("uRoughness"), material.roughness);
            // Set for each element, as neighbouring ones may differ. Where back faces are drawn,
            // the fragment shader turns their normals towards the viewer.
            if (material.isDoubleSided) {
                glDisable(GL_CULL_FACE);
            } else {
                glEnable(GL_CULL_FACE);
                glCullFace(GL_BACK);
            }
            GLenum mode = GL_TRIANGLES;
            if (elements[e].primitive == ViewerGeometryElement::Primitive::lines) mode = GL_LINES;
            if (elements[e].primitive == ViewerGeometryElement::Primitive::points) mode = GL_POINTS;
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gpu.elementBuffers[e]);
            glDrawElements(mode, GLsizei(elements[e].indices.size()), GL_UNSIGNED_INT, nullptr);
        }
    }
    glBindVertexArray(0);
    // glClear obeys the depth mask. If a transparent item came last and this were missing, the
    // next frame would keep the old depth values.
    glDepthMask(GL_TRUE);
    glUseProgram(0);
    return {};
}

}  // namespace bw
