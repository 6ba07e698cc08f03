/*
 * Runs the model importer from raw file bytes to finished payload and compares the result with
 * values worked out by hand. Small OBJ, STL, PLY and USD files are built from literals or byte
 * builders, written to a temporary folder and imported; the tests then look at the meshes,
 * materials, textures, error code or notes that come back. Two lower layers are also called
 * directly: the descriptor reader with its byte limit, and the check of declared counts against
 * the bytes present. The literals and builders are shared between tests, so changing one shifts
 * expected numbers in several places. The last test needs models installed on the machine.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <iterator>

#include "modelpreview/import/AssetHeaderCheck.h"
#include "modelpreview/import/ModelFile.h"
#include "modelpreview/import/ModelPreviewImporter.h"
#include "tests/RequiredSetup.h"
#include "tests/modelpreview/import/ImageFixtures.h"

namespace bw::test {
namespace {
using Error = ModelPreviewImportError;

// Imports under the standard limits and discards the notes. Tests that need the notes or a changed
// limit call importPayload themselves.
Expected<ModelPreviewPayload, Error> importFile(const std::filesystem::path& file) {
    return ModelPreviewImporter::importPayload(file, ModelPreviewLimits::standard());
}

// Eight shared corners and six quads, with no normals. OBJ indices start at 1, and the quads are
// wound anticlockwise seen from outside, so normals derived from the winding point away from the
// centre; the cube test relies on that. Fanned into triangles, 6 quads give 12.
const char* cubeObj = R"(o Cube
v -0.5 -0.5 -0.5
v 0.5 -0.5 -0.5
v 0.5 0.5 -0.5
v -0.5 0.5 -0.5
v -0.5 -0.5 0.5
v 0.5 -0.5 0.5
v 0.5 0.5 0.5
v -0.5 0.5 0.5
f 5 6 7 8
f 2 1 4 3
f 6 2 3 7
f 1 5 8 4
f 8 7 3 4
f 1 2 6 5
)";

// Copies the float as the host stores it, so the result agrees with the little-endian formats
// built here on a little-endian host.
void appendFloat(std::vector<std::uint8_t>& out, float value) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Binary STL of the given triangles (9 floats each), with the count field set to count.
std::vector<std::uint8_t> binaryStl(const std::vector<std::array<float, 9>>& triangles, std::uint32_t count) {
    std::vector<std::uint8_t> out(80, ' ');
    appendU32(out, count);
    for (const auto& t : triangles) {
        // The stored normal is left at zero, so a reader gets no usable direction from it and has
        // to work from the corners.
        for (int i = 0; i < 3; ++i) appendFloat(out, 0);
        for (float v : t) appendFloat(out, v);
        // The two-byte attribute field that closes a binary STL record; without it, later records
        // would be read two bytes out of step.
        out.push_back(0), out.push_back(0);
    }
    return out;
}

// The unit square at z = 0, cut along the diagonal from (1, 0) to (0, 1). Both halves are wound to
// face +Z, so the two corners on the diagonal agree in position and normal and can be joined: six
// corners, four distinct vertices.
const std::vector<std::array<float, 9>> twoTriangles{{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}};

// The counts are 64-bit and the type of the list count is free, so the header tests can declare
// numbers and types that the body does not match. The body must follow the final newline directly,
// since binary PLY data starts at the next byte.
std::string binaryPlyHeader(std::uint64_t vertices, std::uint64_t faces, const char* countType = "uchar") {
    return "ply\nformat binary_little_endian 1.0\ncomment written by a test\nelement vertex " + std::to_string(vertices) +
           "\nproperty float x\nproperty float y\nproperty float z\nelement face " + std::to_string(faces) +
           "\nproperty list " + countType + " int vertex_indices\nend_header\n";
}

// A square (0..3) and a triangle (1, 4, 2): five vertices, two faces.
std::vector<std::uint8_t> binaryPly() {
    const std::string header = binaryPlyHeader(5, 2);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    // Three floats for each of the five vertices, 60 bytes, in the order the header declares them.
    for (float v : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f, 2.f, 0.5f, 0.f}) appendFloat(out, v);
    // A face is one count byte followed by that many 32-bit indices: 17 bytes for the square and
    // 13 for the triangle, so the whole body is 60 + 17 + 13 = 90 bytes.
    out.push_back(4);
    for (std::uint32_t i : {0u, 1u, 2u, 3u}) appendU32(out, i);
    out.push_back(3);
    for (std::uint32_t i : {1u, 4u, 2u}) appendU32(out, i);
    return out;
}

// The same five vertices and two faces as binaryPly, so both forms must give three triangles.
const char* asciiPly = R"(ply
format ascii 1.0
element vertex 5
property float x
property float y
property float z
element face 2
property list uchar int vertex_indices
end_header
0 0 0
1 0 0
1 1 0
0 1 0
2 0.5 0
4 0 1 2 3
3 1 4 2
)";

// The same two triangles as twoTriangles, this time with normals stated, so text and binary STL
// share one expected count.
const char* asciiStl = R"(solid test
facet normal 0 0 1
 outer loop
  vertex 0 0 0
  vertex 1 0 0
  vertex 0 1 0
 endloop
endfacet
facet normal 0 0 1
 outer loop
  vertex 1 0 0
  vertex 1 1 0
  vertex 0 1 0
 endloop
endfacet
endsolid test
)";

TEST(ModelImport, ObjWithoutNormalsGetsGeneratedNormalsCreasedAtTheCubesEdges) {
    TemporaryFolder folder;
    writeFile(folder / "cube.obj", cubeObj);
    auto payload = importFile(folder / "cube.obj");
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->meshes.size(), 1u);
    const auto& mesh = payload->meshes[0];
    EXPECT_EQ(mesh.triangleCount(), 12);
    // The 8 positions in the file become 24 vertices because three faces meet at each corner at
    // right angles, and each face needs its own normal there: 6 faces times 4 corners.
    EXPECT_EQ(mesh.vertexCount(), 24);
    ASSERT_EQ(mesh.normals.size(), 24u * 3);
    for (std::size_t v = 0; v < 24; ++v) {
        // Each corner carries its face's axis: one component is +-1, pointing away from the centre.
        const float* n = &mesh.normals[v * 3];
        const float* p = &mesh.positions[v * 3];
        // Falls back to 0 when no component is near 1; the length check after the loop then fails,
        // so a slanted normal cannot slip through.
        int axis = 0;
        for (int c = 0; c < 3; ++c) {
            if (std::fabs(n[c]) > 0.999f) axis = c;
        }
        EXPECT_NEAR(std::fabs(n[axis]), 1.0f, 1e-6f);
        // The cube is centred on the origin, so a normal points outwards exactly when it has the
        // same sign as the position along its axis.
        EXPECT_GT(n[axis] * p[axis], 0);
    }
}

TEST(ModelImport, GeneratedNormalsAreSmoothedOnlyWithinTheCreaseThreshold) {
    // Two triangles hinged on the edge (0,0,0)-(1,0,0), folded by the given angle.
    auto sharedEdgeNormals = [](double degrees) {
        TemporaryFolder folder;
        const double a = degrees * M_PI / 180;
        // The first face has normal (0, 0, 1) and the second (0, sin a, cos a), so the angle
        // between the normals equals the fold; at 0 degrees the two would lie flat. The second
        // face lists the hinge as 2 1, the reverse of the first, which keeps both facing the same
        // side.
        writeFile(folder / "fold.obj", "v 0 0 0\nv 1 0 0\nv 0.5 1 0\nv 0.5 " + std::to_string(-std::cos(a)) + " " +
                                           std::to_string(std::sin(a)) + "\nf 1 2 3\nf 2 1 4\n");
        auto payload = importFile(folder / "fold.obj");
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so
        // cannot be used in a lambda that returns a vector.
        EXPECT_TRUE(payload);
        std::vector<std::array<float, 3>> atOrigin;
        const auto& mesh = payload->meshes.at(0);
        for (std::size_t v = 0; v < static_cast<std::size_t>(mesh.vertexCount()); ++v) {
            // Exact comparison is fine here because the corner is written as literal zeros in the
            // file.
            if (mesh.positions[v * 3] == 0 && mesh.positions[v * 3 + 1] == 0 && mesh.positions[v * 3 + 2] == 0) {
                atOrigin.push_back({mesh.normals[v * 3], mesh.normals[v * 3 + 1], mesh.normals[v * 3 + 2]});
            }
        }
        return atOrigin;
    };
    // Within the threshold (about 53.13 degrees) both faces share one vertex there; past it each keeps its
    // own. Folds just either side of it are smoothed by comparing the faces pairwise.
    for (const double degrees : {30.0, 52.0, 53.0}) {
        SCOPED_TRACE(degrees);
        const auto gentle = sharedEdgeNormals(degrees);
        ASSERT_EQ(gentle.size(), 1u);
        // Both triangles have base 1 and height 1, so weighting by area or by angle gives the same
        // average. For a fold of 30 degrees the z component is cos 15, about 0.966.
        EXPECT_NEAR(gentle[0][2], std::cos(degrees / 2 * M_PI / 180), 1e-5);  // halfway between the faces
    }
    for (const double degrees : {53.3, 70.0}) {
        SCOPED_TRACE(degrees);
        const auto sharp = sharedEdgeNormals(degrees);
        ASSERT_EQ(sharp.size(), 2u);
        EXPECT_NE(sharp[0], sharp[1]);
        // Expects the vertex of the first face to come first, with its flat +Z normal untouched.
        // The second face's z would be cos 70, about 0.342, at the wider fold.
        EXPECT_NEAR(sharp[0][2], 1.0f, 1e-6f);
    }
}

TEST(ModelImport, ObjWithNormalsKeepsThem) {
    TemporaryFolder folder;
    // The stated normal is of unit length but tilted away from the face's true direction (0, 0,
    // 1), so a generated normal could not be mistaken for a kept one.
    writeFile(folder / "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0.6 0 0.8\nf 1//1 2//1 3//1\n");
    auto payload = importFile(folder / "tri.obj");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes[0].normals, (std::vector<float>{0.6f, 0, 0.8f, 0.6f, 0, 0.8f, 0.6f, 0, 0.8f}));
}

TEST(ModelImport, ReadsStlAndPlyInTextAndBinary) {
    TemporaryFolder folder;
    writeFile(folder / "text.stl", asciiStl);
    writeFile(folder / "binary.stl", binaryStl(twoTriangles, 2));
    writeFile(folder / "binary.ply", binaryPly());
    writeFile(folder / "text.ply", asciiPly);
    // An upper-case extension must select the same reader as the lower-case one.
    writeFile(folder / "UPPER.OBJ", cubeObj);
    struct Case {
        const char* name;
        std::int64_t triangles;
    };
    // The PLY files hold two faces but count as three triangles, because the square is split in
    // two.
    for (const Case& c : {Case{"text.stl", 2}, Case{"binary.stl", 2}, Case{"binary.ply", 3}, Case{"text.ply", 3},
                          Case{"UPPER.OBJ", 12}}) {
        SCOPED_TRACE(c.name);
        auto payload = importFile(folder / c.name);
        ASSERT_TRUE(payload);
        ASSERT_EQ(payload->meshes.size(), 1u);
        EXPECT_EQ(payload->meshes[0].triangleCount(), c.triangles);
        // The OBJ and PLY files state no normals, so for them this shows that normals were
        // generated.
        EXPECT_FALSE(payload->meshes[0].normals.empty());
    }
    // The PLY square stays a polygon until the extractor fans it: (0,1,2), (0,2,3), then (1,4,2).
    auto payload = importFile(folder / "binary.ply");
    ASSERT_TRUE(payload);
    const auto& mesh = payload->meshes[0];
    std::vector<float> corners;
    // Looks corners up through the indices, so the comparison does not depend on how vertices are
    // numbered or joined, but it does fix the triangle order, the winding and the corner each fan
    // starts from. Only x and y are kept, as z is 0 throughout.
    for (std::uint32_t index : mesh.indices) corners.insert(corners.end(), {mesh.positions[index * 3], mesh.positions[index * 3 + 1]});
    EXPECT_EQ(corners, (std::vector<float>{0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 2, 0.5f, 1, 1}));
}

// STL is Z up; the preview is Y up. A triangle standing on the STL's build plate stands upright, and faces
// the same way: the normal along STL's -Y (towards the viewer of a Z-up scene) becomes +Z.
TEST(ModelImport, StlModelsAreTurnedFromZUpToYUp) {
    TemporaryFolder folder;
    // The turn maps (x, y, z) to (x, z, -y): the corner (0, 0, 2) becomes (0, 2, 0) and the normal
    // (0, -1, 0) becomes (0, 0, 1). It is a rotation, not a swap of two axes, which would mirror
    // the model and reverse its winding.
    writeFile(folder / "standing.stl", "solid s\nfacet normal 0 -1 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                       "vertex 0 0 2\nendloop\nendfacet\nendsolid s\n");
    writeFile(folder / "standing.obj", "v 0 0 0\nv 1 0 0\nv 0 0 2\nf 1 2 3\n");
    auto stl = importFile(folder / "standing.stl");
    ASSERT_TRUE(stl);
    // Negating a zero y may give -0, which compares equal to 0, so the exact comparison still
    // holds.
    EXPECT_EQ(stl->meshes[0].positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 2, 0}));
    ASSERT_EQ(stl->meshes[0].normals.size(), 9u);
    EXPECT_NEAR(stl->meshes[0].normals[2], 1, 1e-6);
    // Other formats keep their axes.
    auto obj = importFile(folder / "standing.obj");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->meshes[0].positions, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 0, 2}));
}

// PLY vertex colours reach the payload, one per vertex, for a mesh whose material has no texture.
TEST(ModelImport, PlyVertexColoursReachThePayload) {
    TemporaryFolder folder;
    writeFile(folder / "coloured.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                                       "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                                       "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                                       "0 0 0 255 0 0\n1 0 0 0 255 0\n0 1 0 0 0 255\n3 0 1 2\n");
    auto payload = importFile(folder / "coloured.ply");
    ASSERT_TRUE(payload);
    const auto& mesh = payload->meshes[0];
    // Four bytes for each of three vertices. The file states red, green and blue, and alpha is
    // filled in as 255.
    ASSERT_EQ(mesh.colors.size(), 12u);
    // Colours are sorted by the corner they belong to, (0, 0), (1, 0) or (0, 1), so the test does
    // not depend on the order of vertices in the payload.
    std::vector<std::array<std::uint8_t, 4>> byPosition(3);
    for (std::size_t v = 0; v < 3; ++v) {
        const auto x = mesh.positions[v * 3], y = mesh.positions[v * 3 + 1];
        const std::size_t corner = x == 1 ? 1 : y == 1 ? 2 : 0;
        std::copy_n(mesh.colors.begin() + static_cast<std::ptrdiff_t>(v * 4), 4, byPosition[corner].begin());
    }
    EXPECT_EQ(byPosition, (std::vector<std::array<std::uint8_t, 4>>{{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}));
    // Without colours in the file, none in the payload.
    writeFile(folder / "plain.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    auto plain = importFile(folder / "plain.obj");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->meshes[0].colors.empty());
}

// Sizes around the read chunk and the limit: every byte comes back in order, and a file past the limit is
// refused however its size was stated.
TEST(ModelImport, ModelFileReadsEveryByteAndRefusesPastTheLimit) {
    // The cases are stated in terms of the reader's own chunk size, so they stay on its boundaries
    // if that constant changes.
    constexpr std::int64_t chunk = ModelFile::chunkSize;
    struct Case {
        std::int64_t size;
        std::int64_t limit;
        bool fits;
    };
    // A size equal to the limit fits, and one byte more does not. The sizes cover less than a
    // chunk, exactly one, one byte into the second, and several chunks with a remainder of 17.
    const Case cases[] = {
        {1, 1, true},           {4095, chunk, true},         {chunk - 1, chunk, true}, {chunk, chunk, true},
        {chunk + 1, 3 * chunk, true}, {3 * chunk + 17, 3 * chunk + 17, true}, {chunk + 1, chunk, false},
        {3 * chunk + 17, 2 * chunk, false},
    };
    TemporaryFolder folder;
    for (const auto& [size, limit, fits] : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << size << ", limit " << limit);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        // Shifts the pattern by one for each 4096 bytes, so that blocks read twice, skipped or
        // swapped show up: byte 0 is 0, while byte 4096 is 28672 + 1, cut to 8 bits, which is 1.
        // With i * 7 alone the bytes would repeat every 256.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        const auto file = folder / "model.stl";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading. Opening it also truncates what the previous case
        // left under the same name.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto read = ModelFile::read(fd.get(), limit);
        if (fits) {
            ASSERT_TRUE(read);
            EXPECT_TRUE(std::ranges::equal(*read, bytes));
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), Error::tooLarge);
        }
    }
}

TEST(ModelImport, RefusesWhatItCannotRead) {
    TemporaryFolder folder;
    writeFile(folder / "notes.txt", "v 0 0 0\n");
    writeFile(folder / "scene.usdz", std::string("PK\3\4 not a package"));
    writeFile(folder / "scene.usda", "#usda 1.0\n");
    writeFile(folder / "empty.obj", "");
    writeFile(folder / "comments.obj", "# nothing here\n");
    // Not text, and as a binary STL its count field would read 0x01010101, over 16 million
    // triangles in 200 bytes.
    writeFile(folder / "garbage.stl", std::string(200, '\x01'));
    // Stops before end_header, so it is damaged, not merely empty.
    writeFile(folder / "garbage.ply", "ply\nformat ascii 1.0\nelement vertex 1\n");
    struct Case {
        const char* name;
        Error error;
    };
    // A file of zero bytes is reported as tooLarge, while one that can be read but holds no
    // triangles, and one that does not exist, are both emptyModel. Callers that turn these codes
    // into messages depend on the distinction.
    for (const Case& c : {Case{"notes.txt", Error::unsupportedFormat}, Case{"scene.usdz", Error::failed},
                          Case{"scene.usda", Error::emptyModel}, Case{"empty.obj", Error::tooLarge},
                          Case{"comments.obj", Error::emptyModel}, Case{"garbage.stl", Error::failed},
                          Case{"garbage.ply", Error::failed}, Case{"missing.obj", Error::emptyModel}}) {
        EXPECT_EQ(importFile(folder / c.name).error(), c.error) << c.name;
    }
}

// A damaged file is failed with its reader's reason, whatever road it takes; bytes of no USD container at
// all are an unsupported format; a file is opened once, so a model that is a pipe never reaches a reader.
TEST(ModelImport, ADamagedFileIsFailedWithItsReadersReason) {
    TemporaryFolder folder;
    const std::string cube = "#usda 1.0\ndef Mesh \"M\" {\n    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]\n"
                             "    int[] faceVertexCounts = [3]\n    int[] faceVertexIndices = [0, 1, 2]\n}\n";
    writeFile(folder / "whole.usda", cube);
    // Dropping the last 20 bytes cuts inside the name faceVertexIndices, which leaves neither its
    // value nor the closing brace.
    writeFile(folder / "truncated.usda", cube.substr(0, cube.size() - 20));
    // The length of 16 is given explicitly because the literal contains zero bytes; without it the
    // string would end after the 8 letters of the signature. With the signature intact, the file
    // is recognised as a binary layer and fails inside that reader.
    writeFile(folder / "truncated.usdc", std::string("PXR-USDC\0\x08\0\0\0\0\0\0", 16) + std::string(40, '\0'));
    // The extension .usd can stand for text or binary layers, so the contents have to decide.
    // These bytes are neither, which makes the format unsupported and not the file damaged.
    writeFile(folder / "obj.usd", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // The face refers to vertex 9 of 3.
    writeFile(folder / "broken.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n");
    struct Case {
        const char* name;
        Error error;
        const char* reason;  // a piece of it
    };
    // The uncut layer has to import, otherwise the failure of truncated.usda would say nothing
    // about the cut.
    ASSERT_TRUE(importFile(folder / "whole.usda"));
    for (const Case& c : {Case{"truncated.usda", Error::failed, "usda"}, Case{"truncated.usdc", Error::failed, "usdc"},
                          Case{"obj.usd", Error::unsupportedFormat, "not a USD layer"},
                          Case{"broken.obj", Error::failed, "OBJ"}}) {
        ModelPreviewImporter::ImportNotes notes;
        const auto payload = ModelPreviewImporter::importPayload(folder / c.name, ModelPreviewLimits::standard(), notes);
        ASSERT_FALSE(payload) << c.name;
        EXPECT_EQ(payload.error(), c.error) << c.name;
        EXPECT_NE(notes.reason.find(c.reason), std::string::npos) << c.name << ": " << notes.reason;
    }
}

// Other layers are never opened, but the import says what it left out.
TEST(ModelImport, ReportsTheLayersAModelNamesButDoesNotFollow) {
    TemporaryFolder folder;
    writeFile(folder / "other.usda", "#usda 1.0\ndef Mesh \"Hidden\" {}\n");
    // The scene names one layer that exists beside it and one that does not, and both are reported
    // alike. Its own mesh M is complete, so the import succeeds in spite of what was left out.
    writeFile(folder / "scene.usda", R"(#usda 1.0
(
    subLayers = [@other.usda@]
)
def Xform "A" (prepend references = @other.usda@</Hidden>) {}
def Xform "B" (payload = @far.usdc@) {}
def Mesh "M" {
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
}
)");
    ModelPreviewImporter::ImportNotes notes;
    const auto payload = ModelPreviewImporter::importPayload(folder / "scene.usda", ModelPreviewLimits::standard(), notes);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->meshes.size(), 1u);
    // The order is part of the expectation: the layer's own sublayers first, then the prims as
    // they appear, each entry naming the kind of link, the prim path and the target.
    EXPECT_EQ(notes.skipped, (std::vector<std::string>{"sublayers of the layer @other.usda@",
                                                       "references of /A @other.usda@", "payload of /B @far.usdc@"}));
}

// A material library that is not beside the model leaves its materials plain; the import names it, once.
TEST(ModelImport, ReportsEachMaterialLibraryThatIsNotBesideTheModel) {
    TemporaryFolder folder;
    writeFile(folder / "present.mtl", "newmtl Red\nKd 1 0 0\n");
    // gone.mtl is named twice but must be listed once, and a name with a space must be kept whole
    // instead of being split into two libraries.
    writeFile(folder / "model.obj", "mtllib gone.mtl\nmtllib present.mtl\nmtllib gone.mtl\nmtllib two words.mtl\n"
                                    "usemtl Red\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    ModelPreviewImporter::ImportNotes notes;
    const auto payload = ModelPreviewImporter::importPayload(folder / "model.obj", ModelPreviewLimits::standard(), notes);
    ASSERT_TRUE(payload);
    EXPECT_EQ(notes.missingLibraries, (std::vector<std::string>{"gone.mtl", "two words.mtl"}));
    ASSERT_EQ(payload->materials.size(), 1u);
    EXPECT_EQ(payload->materials[0].color[1], 0);  // the present library's red still applies
}

TEST(ModelImport, TexturesAndMaterialLibrariesComeOnlyFromTheModelsFolder) {
    TemporaryFolder outside;
    // This image does exist, so when a case ends up without a texture the cause is its location
    // and not a missing file.
    writeFile(outside / "x.png", solidPng(2, 2, {255, 0, 0, 255}));
    writeFile(outside / "evil.mtl", "newmtl Evil\nKd 1 0 0\n");
    const auto model = outside / "model";
    // Differs from the outside image in size, 4 by 2 against 2 by 2, and in colour, so the checks
    // below can tell which of them was loaded.
    writeFile(model / "t.png", solidPng(4, 2, {0, 255, 0, 255}));
    const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n";
    struct Case {
        const char* name;
        std::string mtl;
        bool textured;
    };
    // What counts is where the path ends up, not how it is spelled: sub\..\t.png contains a parent
    // step but resolves to t.png beside the model, so it is accepted.
    const std::vector<Case> cases{
        {"beside", "newmtl M\nKd 1 1 1\nmap_Kd t.png\n", true},
        {"up", "newmtl M\nKd 1 1 1\nmap_Kd ../x.png\n", false},
        {"absolute", "newmtl M\nKd 1 1 1\nmap_Kd " + (outside / "x.png").string() + "\n", false},
        {"backslashes", "newmtl M\nKd 1 1 1\nmap_Kd sub\\..\\t.png\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(model / (std::string(c.name) + ".mtl"), c.mtl);
        writeFile(model / (std::string(c.name) + ".obj"),
                  "mtllib " + std::string(c.name) + ".mtl\n" + triangle + "usemtl M\nf 1/1 2/2 3/3\n");
        // The folder has to exist for sub/.. to resolve on disk in the backslash case.
        std::filesystem::create_directories(model / "sub");
        auto payload = importFile(model / (std::string(c.name) + ".obj"));
        ASSERT_TRUE(payload);
        ASSERT_EQ(payload->materials.size(), 1u);
        // The texture is an index into the payload's textures, with -1 for none. A refused image
        // leaves the material in place and the import successful.
        EXPECT_EQ(payload->materials[0].texture, c.textured ? 0 : -1);
        EXPECT_EQ(payload->textures.size(), c.textured ? 1u : 0u);
        if (c.textured) {
            EXPECT_EQ(payload->textures[0].width, 4);
            EXPECT_EQ(payload->textures[0].pixels[1], 255);
        }
    }
    // A material library outside the folder is never read: the triangle gets no red material.
    writeFile(model / "lib.obj", "mtllib ../evil.mtl\n" + triangle + "usemtl Evil\nf 1/1 2/2 3/3\n");
    auto payload = importFile(model / "lib.obj");
    ASSERT_TRUE(payload);
    // Holds whether the payload has no material at all or a plain default one.
    for (const auto& material : payload->materials) EXPECT_NE(material.color, (std::array<float, 4>{1, 0, 0, 1}));
}

TEST(ModelImportHeaders, RefusesCountsTheFileCannotHold) {
    auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    auto withBody = [](std::string header, std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> out(header.begin(), header.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Body for four vertices and one square: 48 bytes of coordinates, the count byte at offset 48,
    // then 16 bytes of indices, 65 in total.
    std::vector<std::uint8_t> squareBody;
    for (int i = 0; i < 12; ++i) appendFloat(squareBody, 0);
    squareBody.push_back(4);
    for (std::uint32_t i : {0u, 1u, 2u, 3u}) appendU32(squareBody, i);
    std::vector<std::uint8_t> hugeList = squareBody;
    // 255 indices of 4 bytes would need 1020 bytes where 16 are left.
    hugeList[48] = 0xff;  // a uchar count of 255 items that are not there
    std::vector<std::uint8_t> intCountBody(squareBody.begin(), squareBody.begin() + 48);
    // The same four bytes are read as -1 under an int count and as 4,294,967,295 under a uint
    // count; both must be refused.
    appendU32(intCountBody, 0xffffffffu);
    struct Case {
        const char* name;
        const char* extension;
        std::vector<std::uint8_t> file;
        // Means that the declared counts fit the bytes present, not that the file can be imported:
        // a text STL or an OBJ passes without its contents being judged.
        bool plausible;
    };
    // The wrapping STL count is 2 + 2^31. Times 50 that is 100 + 25 * 2^32, which in 32 bits
    // leaves 100 and so matches the real 184-byte size; the product has to be taken in 64 bits. A
    // count of 3 asks for 234 bytes, matches nothing and falls through to text. For PLY,
    // UINT64_MAX / 4 vertices of 12 bytes come to 3 * 2^64 - 12, past even 64 bits.
    const std::vector<Case> cases{
        {"binary STL", "stl", binaryStl(twoTriangles, 2), true},
        {"binary STL count wrapping to the file size", "stl", binaryStl(twoTriangles, 2u + (1u << 31)), false},
        {"binary STL count one off (read as text)", "stl", binaryStl(twoTriangles, 3), true},
        {"text STL", "stl", bytes(asciiStl), true},
        {"binary PLY", "ply", binaryPly(), true},
        {"text PLY", "ply", bytes(asciiPly), true},
        {"PLY with CR LF lines", "ply", bytes("ply\r\nformat ascii 1.0\r\nelement vertex 1\r\nproperty float x\r\nend_header\r\n1\r\n"), true},
        {"binary PLY square", "ply", withBody(binaryPlyHeader(4, 1), squareBody), true},
        {"four billion vertices", "ply", withBody(binaryPlyHeader(4'000'000'000, 1), squareBody), false},
        {"vertex count overflowing 64 bits", "ply", withBody(binaryPlyHeader(UINT64_MAX / 4, 1), squareBody), false},
        {"list longer than the rest", "ply", withBody(binaryPlyHeader(4, 1), hugeList), false},
        {"int list count of 2^32 - 1", "ply", withBody(binaryPlyHeader(4, 1, "int"), intCountBody), false},
        {"uint list count of 2^32 - 1", "ply", withBody(binaryPlyHeader(4, 1, "uint"), intCountBody), false},
        {"float list count", "ply", withBody(binaryPlyHeader(4, 1, "float"), squareBody), false},
        {"text vertex count past the body", "ply", bytes("ply\nformat ascii 1.0\nelement vertex 1000\nproperty float x\nend_header\n1 2 3\n"), false},
        {"text list count -1", "ply", bytes("ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int i\nend_header\n-1 0 1 2\n"), false},
        {"text list count past the body", "ply", bytes("ply\nformat ascii 1.0\nelement face 1\nproperty list uint int i\nend_header\n900000 0 1 2\n"), false},
        {"no end of header", "ply", bytes("ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n"), false},
        {"unknown format", "ply", bytes("ply\nformat binary_middle_endian 1.0\nend_header\n"), false},
        {"unknown property type", "ply", bytes("ply\nformat ascii 1.0\nelement vertex 1\nproperty quad x\nend_header\n1\n"), false},
        {"OBJ has no counts", "obj", bytes("anything"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(AssetHeaderCheck::plausible(c.extension, c.file), c.plausible) << c.name;

    // Through the importer, such a file is damaged (failed), refused before assimp sizes anything.
    TemporaryFolder folder;
    writeFile(folder / "wrap.stl", binaryStl(twoTriangles, 2u + (1u << 31)));
    writeFile(folder / "huge.ply", withBody(binaryPlyHeader(4, 1), hugeList));
    EXPECT_EQ(importFile(folder / "wrap.stl").error(), Error::failed);
    EXPECT_EQ(importFile(folder / "huge.ply").error(), Error::failed);
}

TEST(ModelImport, ImportSceneHandsBackAFreshRootWithoutCamerasOrLights) {
    TemporaryFolder folder;
    writeFile(folder / "two.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\no A\nf 1 2 3\no B\nf 3 2 1\n");
    // Returns the scene before it is flattened into a payload, so nodes and their transforms can
    // still be inspected.
    auto root = ModelPreviewImporter::importScene(folder / "two.obj");
    ASSERT_TRUE(root);
    // The root must be a plain container: identity transform and no geometry of its own, with the
    // model's nodes below it.
    EXPECT_EQ((*root)->transform, Matrix4::identity());
    EXPECT_FALSE((*root)->geometry);
    // Walks the tree with an explicit stack of borrowed pointers; the nodes stay owned by root,
    // which must outlive the loop.
    std::vector<const ImportScene::Node*> stack{root->get()};
    int geometries = 0;
    while (!stack.empty()) {
        const auto* node = stack.back();
        stack.pop_back();
        EXPECT_FALSE(node->hasCamera || node->hasLight);
        geometries += node->geometry != nullptr;
        for (const auto& child : node->children) stack.push_back(child.get());
    }
    // One for each of the objects A and B, although both use the same three vertices.
    EXPECT_EQ(geometries, 2);
}

// Debian's assimp-testmodels: real-world files, imported whole; the counts were checked by hand against the
// files (lines and point clouds give no triangles, so no model).
// assimp gives every corner of an STL or OBJ face its own vertex; corners equal in position, normal and
// texture coordinate are joined, so a model fits the vertex limit as an indexed one would.
TEST(ModelImport, JoinsIdenticalCornersOfStlAndObj) {
    TemporaryFolder folder;
    writeFile(folder / "quad.stl", binaryStl(twoTriangles, 2));
    // The same quad; its shared corner (1, 0, 0) has one texture coordinate, (0, 1, 0) two.
    writeFile(folder / "quad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.5 0.5\n"
                                   "f 1/1 2/2 4/4\nf 2/2 3/3 4/5\n");
    auto limits = ModelPreviewLimits::standard();
    // Six unjoined corners would exceed this limit, so the imports succeed only if vertices are
    // counted after joining.
    limits.maxVertices = 5;  // six corners each
    struct Case {
        const char* name;
        std::int64_t vertices;
    };
    // In the STL both corners on the diagonal join, 6 - 2 = 4. In the OBJ corner 2/2 joins, but
    // 4/4 and 4/5 differ in texture coordinate and stay apart, 6 - 1 = 5.
    for (const Case& c : {Case{"quad.stl", 4}, Case{"quad.obj", 5}}) {
        const auto payload = ModelPreviewImporter::importPayload(folder / c.name, limits);
        ASSERT_TRUE(payload) << c.name;
        ASSERT_EQ(payload->meshes.size(), 1u) << c.name;
        EXPECT_EQ(payload->meshes[0].vertexCount(), c.vertices) << c.name;
        EXPECT_EQ(payload->meshes[0].triangleCount(), 2) << c.name;
    }
}

TEST(ModelImport, RealWorldModelsFromAssimpTestModels) {
    const std::filesystem::path root = "/usr/share/assimp/models";
    // The models come from a system package, so a machine without it skips the test instead of
    // failing it.
    BW_SKIP_UNLESS_SET_UP(std::filesystem::exists(root / "OBJ" / "box.obj"), "assimp-testmodels");
    struct Case {
        const char* file;
        std::int64_t triangles;  // 0: refused with error
        std::size_t textures = 0;
        // Consulted only when triangles is 0. The default suits files of lines or points, which
        // read correctly but contain no surface.
        Error error = Error::emptyModel;
    };
    const std::vector<Case> cases{
        {"OBJ/WusonOBJ.obj", 3732}, {"OBJ/box.obj", 12}, {"OBJ/box_UTF16BE.obj", 0}, {"OBJ/box_longline.obj", 478},
        {"OBJ/box_mat_with_spaces.obj", 12}, {"OBJ/box_without_lineending.obj", 12}, {"OBJ/concave_polygon.obj", 64},
        {"OBJ/cube_mtllib_after_g.obj", 12}, {"OBJ/cube_usemtl.obj", 12}, {"OBJ/cube_with_vertexcolors.obj", 12},
        {"OBJ/empty_mat.obj", 256}, {"OBJ/number_formats.obj", 1}, {"OBJ/point_cloud.obj", 0},
        {"OBJ/regr01.obj", 2710}, {"OBJ/space_in_material_name.obj", 64}, {"OBJ/spider.obj", 1340, 4},
        {"OBJ/testline.obj", 0}, {"OBJ/testmixed.obj", 12}, {"OBJ/testpoints.obj", 0},
        {"PLY/Wuson.ply", 3732}, {"PLY/cube.ply", 12}, {"PLY/cube_binary.ply", 12}, {"PLY/cube_uv.ply", 12},
        {"PLY/float-color.ply", 1}, {"PLY/points.ply", 0}, {"PLY/pond.0.ply", 0, 0, Error::failed},
        {"STL/3DSMaxExport.STL", 2000}, {"STL/Spider_ascii.stl", 1312}, {"STL/Spider_binary.stl", 1312},
        {"STL/Wuson.stl", 3732}, {"STL/sphereWithHole.stl", 285}, {"STL/triangle_with_two_solids.stl", 2},
        {"invalid/empty.obj", 0, 0, Error::tooLarge}, {"invalid/empty.ply", 0, 0, Error::tooLarge},
        {"invalid/malformed.obj", 0, 0, Error::failed},
    };
    // Counts are of triangles with three distinct vertices: a fan over repeated corners (box_longline) and
    // zero-area triangles (the spiders) lose the triangles whose corners join into one vertex.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto payload = importFile(root / c.file);
        // A refused file has no payload to examine, so the error is compared and the rest of the
        // loop is skipped.
        if (c.triangles == 0) {
            EXPECT_EQ(payload.error(), c.error);
            continue;
        }
        ASSERT_TRUE(payload);
        std::int64_t triangles = 0;
        // Summed over the meshes, since a file may be split into several and the expected count is
        // for the whole model.
        for (const auto& mesh : payload->meshes) triangles += mesh.triangleCount();
        EXPECT_EQ(triangles, c.triangles);
        EXPECT_EQ(payload->textures.size(), c.textures);
    }
    // The spider exported as OBJ (Y up) and as STL (Z up) stands the same way up once imported.
    auto extents = [](const ModelPreviewPayload& payload) {
        // Starting from infinities lets the first vertex set both bounds, wherever the model lies.
        std::array<float, 3> low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
        for (const auto& mesh : payload.meshes)
            for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
                // Positions are packed as x, y, z, so i % 3 is the axis.
                low[i % 3] = std::min(low[i % 3], mesh.positions[i]);
                high[i % 3] = std::max(high[i % 3], mesh.positions[i]);
            }
        // Height against the larger horizontal side, whatever the file's scale.
        return (high[1] - low[1]) / std::max(high[0] - low[0], high[2] - low[2]);
    };
    auto obj = importFile(root / "OBJ/spider.obj");
    auto stl = importFile(root / "STL/Spider_binary.stl");
    ASSERT_TRUE(obj && stl);
    // The tolerance is 5 percent of the ratio itself, as the two exports need not match vertex for
    // vertex.
    EXPECT_NEAR(extents(*stl), extents(*obj), 0.05 * extents(*obj));
    // The header checks pass every well-formed real file.
    for (const char* folder : {"PLY", "STL"}) {
        for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration.
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The check takes the extension in lower case and without a dot. Wrapping the literal
            // in std::string compares characters and not pointers.
            const std::string extension = folder == std::string("PLY") ? "ply" : "stl";
            // issue623.ply declares a list its lines do not hold; pond.0.ply ends 69 bytes short of its 70,051
            // vertices. Both are refused, and assimp alone reads no face from either.
            const auto name = entry.path().filename();
            EXPECT_EQ(AssetHeaderCheck::plausible(extension, bytes), name != "issue623.ply" && name != "pond.0.ply")
                << entry.path();
        }
    }
}

}  // namespace
}  // namespace bw::test
