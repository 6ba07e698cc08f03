// The exact payload bytes of models whose normals are generated, one for each of normal generation's
// roads: a change in what the normals sum, or in the order they sum it, changes the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "tests/modelpreview/import/ImageFixtures.h"

namespace bw::test {
namespace {

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 1469598103934665603ull;
    for (const std::uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

// A coordinate as text, from integers so the text is the same wherever it is written; thirds and
// sevenths, which no float holds exactly, so the sums round and their order shows in the bytes.
std::string number(int value, int divisor = 3) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(value) / divisor);
    return text;
}

std::string vertex(int x, int y, int z, int heightDivisor = 7) {
    return "v " + number(x) + " " + number(y, heightDivisor) + " " + number(z) + "\n";
}

// A grid of quads (or two triangles where (i + j) % 3 == 0), its heights from the given rule.
std::string gridObj(int n, int heightDivisor, const std::function<int(int, int)>& height) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) out += vertex(i, height(i, j), j, heightDivisor);
    }
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = 0; j + 1 < n; ++j) {
            const int a = i * n + j + 1, b = a + 1, c = a + n + 1, d = a + n;
            if ((i + j) % 3 == 0)
                out += "f " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + "\nf " +
                       std::to_string(a) + " " + std::to_string(c) + " " + std::to_string(d) + "\n";
            else
                out += "f " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                       std::to_string(d) + "\n";
        }
    }
    return out;
}

// A fan of triangles round a centre, the rim on a square's edges with heights alternating: every face
// meets at the centre, at an angle to its neighbours.
std::string fanObj(int facesPerSide) {
    std::string out = vertex(0, 0, 0);
    const int s = facesPerSide / 2;
    int rim = 0;
    auto add = [&](int x, int z) { out += vertex(x, rim++ % 2 ? 7 : 0, z); };
    for (int k = -s; k < s; ++k) add(k, -s);
    for (int k = -s; k < s; ++k) add(s, k);
    for (int k = s; k > -s; --k) add(k, s);
    for (int k = s; k > -s; --k) add(-s, k);
    for (int r = 0; r < rim; ++r) out += "f 1 " + std::to_string(2 + (r + 1) % rim) + " " + std::to_string(2 + r) + "\n";
    return out;
}

std::string usdaWithCoordinates() {
    // The bumpy grid's faces with a texture coordinate of their own at each corner: the normals get an
    // index channel of their own beside the positions' and the coordinates'.
    const int n = 8;
    std::string points, counts, indices, st;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            points += (points.empty() ? "(" : ", (") + number(i) + ", " + number((i * 7 + j * 3) % 4, 7) + ", " +
                      number(j) + ")";
        }
    }
    int corner = 0;
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = 0; j + 1 < n; ++j) {
            const int a = i * n + j;
            counts += std::string(counts.empty() ? "" : ", ") + "4";
            for (const int v : {a, a + 1, a + n + 1, a + n}) {
                indices += (indices.empty() ? "" : ", ") + std::to_string(v);
                st += std::string(st.empty() ? "(" : ", (") + std::to_string(corner % 5) + ", " +
                      std::to_string(corner % 3) + ")";
                ++corner;
            }
        }
    }
    return "#usda 1.0\n(\n    upAxis = \"Y\"\n)\n\ndef Mesh \"Grid\"\n{\n    uniform token subdivisionScheme = \"none\"\n"
           "    point3f[] points = [" + points + "]\n    int[] faceVertexCounts = [" + counts +
           "]\n    int[] faceVertexIndices = [" + indices + "]\n    texCoord2f[] primvars:st = [" + st +
           "] (\n        interpolation = \"faceVarying\"\n    )\n}\n";
}

std::string plyWithColours() {
    const int n = 10;
    std::string body;
    int faces = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            body += number(i) + " " + number(j) + " " + number((i * j) % 3, 7) + " " +
                    std::to_string(i * 25) + " " + std::to_string(j * 25) + " 200\n";
        }
    }
    std::string faceLines;
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = 0; j + 1 < n; ++j, ++faces) {
            const int a = i * n + j;
            faceLines += "4 " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + n + 1) +
                         " " + std::to_string(a + n) + "\n";
        }
    }
    return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(n * n) +
           "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
           "property uchar blue\nelement face " + std::to_string(faces) +
           "\nproperty list uchar int vertex_indices\nend_header\n" + body + faceLines;
}

// Facets of a pyramid with zero normals, as some exporters write them: the normals are generated.
const char* pyramidStl = R"(solid p
facet normal 0 0 0
outer loop
vertex 0 0 0
vertex 1 0 0
vertex 0.5 0.5 0.7
endloop
endfacet
facet normal 0 0 0
outer loop
vertex 1 0 0
vertex 1 1 0
vertex 0.5 0.5 0.7
endloop
endfacet
facet normal 0 0 0
outer loop
vertex 1 1 0
vertex 0 1 0
vertex 0.5 0.5 0.7
endloop
endfacet
facet normal 0 0 0
outer loop
vertex 0 1 0
vertex 0 0 0
vertex 0.5 0.5 0.7
endloop
endfacet
endsolid p
)";

TEST(PayloadBytes, ModelsWithGeneratedNormalsKeepTheirBytes) {
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        std::uint64_t hash;
    };
    const Case cases[] = {
        // Every place within one cone: the normals share the positions' channel.
        {"gentle bowl", "bowl.obj", gridObj(12, 300, [](int i, int j) { return i * i + j * j; }), 0xafbdf974a32db7c2ull},
        // Creases at most places: corners grouped place by place.
        {"bumpy grid", "bumpy.obj", gridObj(12, 7, [](int i, int j) { return (i * 7 + j * 3) % 5 * 2; }), 0xa6f7fda3fa06aeb2ull},
        // More faces at the centre than are compared pairwise.
        {"fan of 40", "fan40.obj", fanObj(10), 0x2d939111e98a841cull},
        // More faces at the centre than are smoothed together.
        {"fan of 1100", "fan1100.obj", fanObj(275), 0xd5549b6faf147fb7ull},
        {"face-varying coordinates", "grid.usda", usdaWithCoordinates(), 0x0e1839fb375615a0ull},
        {"polygons with colours", "grid.ply", plyWithColours(), 0x32e1995db0e826fcull},
        {"facets without normals", "pyramid.stl", pyramidStl, 0x59a0d5031eab6dfcull},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(folder / c.file, c.text);
        const auto payload = ModelPreviewImporter::importPayload(folder / c.file, ModelPreviewLimits::standard());
        ASSERT_TRUE(payload);
        ASSERT_FALSE(payload->meshes.empty());
        EXPECT_FALSE(payload->meshes[0].normals.empty());
        char actual[32];
        std::snprintf(actual, sizeof actual, "0x%016llx", static_cast<unsigned long long>(fnv1a(payload->encoded())));
        char expected[32];
        std::snprintf(expected, sizeof expected, "0x%016llx", static_cast<unsigned long long>(c.hash));
        EXPECT_STREQ(actual, expected);
    }
}

}  // namespace
}  // namespace bw::test
