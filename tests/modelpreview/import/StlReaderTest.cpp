// Our STL reader against assimp's: on assimp's own STL models and on generated files, the same files are
// read into the same payload, and the same files are refused with the same error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "modelpreview/import/AssetRoad.h"
#include "modelpreview/import/ModelPreviewExtractor.h"
#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/import/StlReader.h"
#include "platform/TemporaryFolder.h"
#include "tests/RequiredSetup.h"

// assimp's text STL loader keeps the meshes and nodes it has made in local lists until the end, so a
// damaged file that makes it throw leaks them; only leaks inside assimp are let through.
extern "C" const char* __lsan_default_suppressions() { return "leak:libassimp.so\n"; }

namespace bw {
namespace {

using Error = ModelPreviewImportError;
using Objects = Expected<std::vector<std::shared_ptr<ImportScene::Node>>, AssetRoad::Refusal>;

Expected<ModelPreviewPayload, Error> extracted(Objects objects) {
    if (!objects) return unexpected(objects.error().error);
    ImportScene::Node root;
    root.children = std::move(*objects);
    return ModelPreviewExtractor::extract(root, ModelPreviewLimits::standard(), std::filesystem::path());
}

Expected<ModelPreviewPayload, Error> ours(const std::vector<std::uint8_t>& bytes) {
    return extracted(AssetRoad::topLevelObjects(bytes, {}, "stl", ModelPreviewLimits::standard()));
}

Expected<ModelPreviewPayload, Error> assimps(const std::vector<std::uint8_t>& bytes) {
    return extracted(AssetRoad::assimpTopLevelObjects(bytes, {}, "stl", ModelPreviewLimits::standard()));
}

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

struct Facet {
    std::array<float, 3> normal;
    std::array<float, 9> corners;
    std::uint16_t attribute = 0;
};

std::vector<std::uint8_t> binary(const std::vector<Facet>& facets, std::string header = "") {
    header.resize(80, ' ');
    std::vector<std::uint8_t> out(header.begin(), header.end());
    const auto put = [&](const void* data, std::size_t size) {
        const auto* at = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), at, at + size);
    };
    const auto count = static_cast<std::uint32_t>(facets.size());
    put(&count, 4);
    for (const Facet& f : facets) {
        put(f.normal.data(), 12);
        put(f.corners.data(), 36);
        put(&f.attribute, 2);
    }
    return out;
}

// A closed box of 12 facets with flat normals, and a strip of facets sharing edges.
std::vector<Facet> box() {
    std::vector<Facet> facets;
    const float s[2] = {-1, 2};
    for (int axis = 0; axis < 3; ++axis) {
        for (int side = 0; side < 2; ++side) {
            std::array<float, 3> n{};
            n[static_cast<std::size_t>(axis)] = side ? 1.0f : -1.0f;
            const auto corner = [&](int u, int v) {
                std::array<float, 3> p{};
                p[static_cast<std::size_t>(axis)] = s[side];
                p[static_cast<std::size_t>((axis + 1) % 3)] = s[u];
                p[static_cast<std::size_t>((axis + 2) % 3)] = s[v];
                return p;
            };
            // Counter-clockwise seen from outside.
            const auto a = corner(0, 0), c = corner(1, 1);
            const auto b = side ? corner(1, 0) : corner(0, 1), d = side ? corner(0, 1) : corner(1, 0);
            facets.push_back({n, {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]}});
            facets.push_back({n, {a[0], a[1], a[2], c[0], c[1], c[2], d[0], d[1], d[2]}});
        }
    }
    return facets;
}

std::string facetText(const Facet& f) {
    char line[200];
    std::snprintf(line, sizeof line, "  facet normal %.9g %.9g %.9g\n    outer loop\n", f.normal[0], f.normal[1],
                  f.normal[2]);
    std::string out = line;
    for (int k = 0; k < 3; ++k) {
        std::snprintf(line, sizeof line, "      vertex %.9g %.9g %.9g\n", f.corners[k * 3], f.corners[k * 3 + 1],
                      f.corners[k * 3 + 2]);
        out += line;
    }
    return out + "    endloop\n  endfacet\n";
}

std::string text(const std::vector<Facet>& facets, const std::string& name = "box") {
    std::string out = "solid " + name + "\n";
    for (const Facet& f : facets) out += facetText(f);
    return out + "endsolid " + name + "\n";
}

void expectSame(const std::vector<std::uint8_t>& bytes) {
    const auto expected = assimps(bytes);
    const auto actual = ours(bytes);
    ASSERT_EQ(actual.hasValue(), expected.hasValue()) << (expected ? "assimp read it" : "assimp refused it");
    if (!expected) {
        EXPECT_EQ(actual.error(), expected.error());
        return;
    }
    ASSERT_EQ(actual->meshes.size(), expected->meshes.size());
    // assimp's text numbers are not always rounded correctly, ours are: text values may differ in their
    // last bit. Binary values are copied, so they must match bit for bit.
    const bool text = !StlReader::isBinary(bytes);
    const auto firstDifference = [text](const auto& a, const auto& b) {
        if (a.size() != b.size()) return "size " + std::to_string(a.size()) + " against " + std::to_string(b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::memcmp(&a[i], &b[i], sizeof a[i]) == 0) continue;
            const double x = static_cast<double>(a[i]), y = static_cast<double>(b[i]);
            if (text && std::is_floating_point_v<std::decay_t<decltype(a[i])>> &&
                std::fabs(x - y) <= 2e-7 * std::max(1.0, std::fabs(y)))
                continue;
            return "at " + std::to_string(i) + ": " + std::to_string(x) + " against " + std::to_string(y);
        }
        return std::string("none");
    };
    for (std::size_t m = 0; m < expected->meshes.size(); ++m) {
        SCOPED_TRACE(m);
        const auto& a = actual->meshes[m];
        const auto& b = expected->meshes[m];
        EXPECT_EQ(firstDifference(a.positions, b.positions), "none") << "positions";
        if (a.normals.empty() && !b.normals.empty()) {
            // Facet normals all zero: assimp's reach the extractor, which makes each (0, 1, 0); ours are
            // left for the import to generate.
            for (std::size_t i = 0; i < b.normals.size(); ++i) ASSERT_EQ(b.normals[i], i % 3 == 1 ? 1 : 0) << i;
        } else {
            EXPECT_EQ(firstDifference(a.normals, b.normals), "none") << "normals";
        }
        EXPECT_EQ(firstDifference(a.indices, b.indices), "none") << "indices";
        EXPECT_EQ(firstDifference(a.colors, b.colors), "none") << "colours";
        EXPECT_EQ(a.material, b.material);
    }
    EXPECT_EQ(actual->materials, expected->materials);
}

TEST(StlReader, ReadsAssimpsModelsAsAssimpDoes) {
    const std::filesystem::path folder = "/usr/share/assimp/models/STL";
    BW_SKIP_UNLESS_SET_UP(std::filesystem::exists(folder / "Spider_binary.stl"), "assimp-testmodels");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        expectSame({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
        ++files;
    }
    EXPECT_GE(files, 8);
}

TEST(StlReader, ReadsGeneratedFilesAsAssimpDoes) {
    auto strip = box();
    strip.resize(5);
    auto damagedBinary = binary(box());
    damagedBinary.pop_back();
    std::string binaryNamedSolid = "solid but binary";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"binary box", binary(box())},
        {"binary strip", binary(strip)},
        {"binary whose header starts with solid", binary(box(), binaryNamedSolid)},
        {"binary without facets", binary({})},
        {"binary one byte short (then text, and not solid)", damagedBinary},
        {"binary with a degenerate and a NaN-normal facet",
         binary({{{0, 0, 1}, {0, 0, 0, 0, 0, 0, 1, 1, 1}}, {{NAN, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 0}}})},
        {"text box", bytesOf(text(box()))},
        {"text with blanks before solid and CRLF lines", bytesOf("  \t" + [] {
             std::string t = text(box());
             std::string out;
             for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return out;
         }())},
        {"two solids and an empty one", bytesOf(text(strip, "a") + text(box(), "b") + "solid empty\nendsolid empty\n")},
        {"no endsolid", bytesOf("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                                "endloop\nendfacet\n")},
        {"number forms", bytesOf("solid x\nfacet normal -0 +0.0 1.\nouter loop\nvertex .5 1e2 -3.25E-1\n"
                                 "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n")},
        {"a fourth vertex in a facet is passed over",
         bytesOf("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 5 5 5\n"
                 "endloop\nendfacet\nendsolid\n")},
        {"a facet with two vertices", bytesOf("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                             "endloop\nendfacet\nendsolid\n")},
        {"a facet without its normal", bytesOf("solid x\nfacet\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                                              "endloop\nendfacet\nendsolid\n")},
        {"a vertex that is not a number", bytesOf("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 zero 0\n"
                                                 "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n")},
        {"a vertex cut at the line end", bytesOf("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0\n"
                                                "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n")},
        {"a stray facet line between whole facets",
         bytesOf("solid x\n" + facetText(box()[0]) + "facet\n" + facetText(box()[5]) + "endsolid x\n")},
        {"text cut inside facet normal",
         bytesOf("solid x\n" + facetText(box()[0]) + facetText(box()[5]) + "  facet nor")},
        {"text cut at a NUL", bytesOf(std::string("solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n") +
                                      std::string(1, '\0') + "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n")},
        {"solid with nothing else", bytesOf("solid")},
        {"solid and a name only", bytesOf("solid name\n")},
        {"neither form", bytesOf(std::string(200, '\x01'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSame(c.bytes);
    }
}

// Text with a broken facet keeps the facets that are whole, also where assimp refuses the file: a file cut
// short anywhere shows what was written before the cut, and only a file with no whole facet is refused.
TEST(StlReader, DamagedTextKeepsItsCompleteFacets) {
    const auto facets = box();
    const std::string whole = text(facets);
    // Where each facet's third vertex line ends: a cut there or later keeps that facet.
    std::vector<std::size_t> thirdVertexEnds;
    int vertices = 0;
    for (std::size_t at = whole.find("vertex"); at != std::string::npos; at = whole.find("vertex", at + 1))
        if (++vertices % 3 == 0) thirdVertexEnds.push_back(whole.find('\n', at));
    ASSERT_EQ(thirdVertexEnds.size(), facets.size());
    std::vector<Expected<ModelPreviewPayload, Error>> firstFacets;
    for (std::size_t n = 0; n <= facets.size(); ++n)
        firstFacets.push_back(ours(bytesOf(text({facets.begin(), facets.begin() + long(n)}))));
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const std::size_t kept = std::size_t(std::upper_bound(thirdVertexEnds.begin(), thirdVertexEnds.end(), cut) -
                                             thirdVertexEnds.begin());
        const auto payload = ours(bytesOf(whole.substr(0, cut)));
        if (kept == 0) {
            EXPECT_FALSE(payload) << "cut at " << cut;
            continue;
        }
        ASSERT_TRUE(payload) << "cut at " << cut << ": " << whole.substr(0, cut);
        EXPECT_EQ(*payload, *firstFacets[kept]) << "cut at " << cut;
    }

    // A broken facet between whole ones is left out, its corners never reaching the next facet (the stray
    // line and the cut inside "facet normal", which assimp reads too, are among the cases read as it does).
    const std::string a = facetText(facets[0]), b = facetText(facets[5]);
    const std::string loop =
        "    outer loop\n      vertex 0 0 0\n      vertex 1 0 0\n      vertex 0 1 0\n    endloop\n  endfacet\n";
    const auto solid = [](const std::string& body) { return "solid x\n" + body + "endsolid x\n"; };
    struct Case {
        const char* name;
        std::string file;
        std::optional<Error> refusal;
    };
    const Case cases[] = {
        {"a facet without its normal", solid(a + "  facet\n" + loop + b), std::nullopt},
        {"a normal that is not a number", solid(a + "  facet normal 0 up 1\n" + loop + b), std::nullopt},
        {"a facet with two vertices",
         solid(a +
               "  facet normal 0 0 1\n    outer loop\n      vertex 0 0 0\n      vertex 1 0 0\n"
               "    endloop\n  endfacet\n" +
               b),
         std::nullopt},
        {"a vertex that is not a number",
         solid(a +
               "  facet normal 0 0 1\n    outer loop\n      vertex 0 zero 0\n"
               "      vertex 1 0 0\n      vertex 0 1 0\n      vertex 0 0 1\n" +
               b),
         std::nullopt},
        {"a file cut inside its only facet normal", "solid x\n  facet nor", Error::failed},
        {"only broken facets", solid("  facet\n" + loop + "  facet normal 0 0 1\n    outer loop\n      vertex 0 0\n"),
         Error::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = ours(bytesOf(c.file));
        if (c.refusal) {
            ASSERT_FALSE(payload);
            EXPECT_EQ(payload.error(), *c.refusal);
            continue;
        }
        ASSERT_TRUE(payload);
        EXPECT_EQ(*payload, *ours(bytesOf(text({facets[0], facets[5]}, "x"))));
    }
    // A solid of broken facets beside a whole one: the whole one is the model.
    const auto twoSolids =
        ours(bytesOf("solid a\n  facet\n" + loop + "endsolid a\n" + text({facets[0], facets[5]}, "x")));
    ASSERT_TRUE(twoSolids);
    EXPECT_EQ(*twoSolids, *ours(bytesOf(text({facets[0], facets[5]}, "x"))));
}

// A Materialise header gives the default colour; a facet with bit 15 set has its own, five bits a channel.
TEST(StlReader, FacetColoursFollowTheirConvention) {
    Facet red = box()[0], plain = box()[1];
    red.attribute = 0x8000 | 31 | 16 << 5;  // low bits 31, middle 16, high 0
    const std::string materialise = std::string("COLOR=") + std::string{'\x33', '\x66', '\x99', '\xff'};
    struct Case {
        const char* name;
        std::string header;
        std::array<std::uint8_t, 4> colored, other;
    };
    const Case cases[] = {
        {"plain: red in the high bits", "", {0, 132, 255, 255}, {153, 153, 153, 153}},
        {"Materialise: red in the low bits", materialise, {255, 132, 0, 255}, {0x33, 0x66, 0x99, 0xff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = ours(binary({red, plain}, c.header));
        ASSERT_TRUE(payload);
        const auto& mesh = payload->meshes.at(0);
        ASSERT_EQ(mesh.colors.size(), 6u * 4);  // coloured corners stay apart, as in assimp
        EXPECT_EQ((std::array{mesh.colors[0], mesh.colors[1], mesh.colors[2], mesh.colors[3]}), c.colored);
        EXPECT_EQ((std::array{mesh.colors[12], mesh.colors[13], mesh.colors[14], mesh.colors[15]}), c.other);
    }
    // A Materialise colour with no facet colour is the material's.
    auto payload = ours(binary({plain}, materialise));
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->meshes.at(0).colors.empty());
    EXPECT_NEAR(payload->materials.at(0).color[1], 0x66 / 255.0f, 1e-6);
}

// Facet normals that are all zero (some exporters write them so) are no normals: the import generates
// them, so the model is shaded by its faces, not lit as one flat silhouette facing up.
TEST(StlReader, AllZeroNormalsAreGenerated) {
    TemporaryFolder folder("bw-stl-zero");
    auto facets = box();
    for (Facet& f : facets) f.normal = {0, 0, 0};
    facets[3].normal = {-0.0f, 0, -0.0f};
    auto withNormals = box();
    for (const auto& [name, bytes] : {std::pair{"zero.stl", binary(facets)}, std::pair{"zero-text.stl", bytesOf(text(facets))},
                                      std::pair{"normals.stl", binary(withNormals)}}) {
        SCOPED_TRACE(name);
        std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::streamsize>(bytes.size()));
        auto payload = ModelPreviewImporter::importPayload(folder / name, ModelPreviewLimits::standard());
        ASSERT_TRUE(payload);
        const auto& mesh = payload->meshes.at(0);
        ASSERT_EQ(mesh.normals.size(), mesh.positions.size());
        // A box's creased corners: each of its 24 vertices has its face's outward normal, along one axis.
        EXPECT_EQ(mesh.vertexCount(), 24);
        for (std::size_t v = 0; v < mesh.normals.size(); v += 3) {
            const float n[3] = {mesh.normals[v], mesh.normals[v + 1], mesh.normals[v + 2]};
            const float p[3] = {mesh.positions[v] - 0.5f, mesh.positions[v + 1] - 0.5f, mesh.positions[v + 2] - 0.5f};
            int axis = 0;
            for (int k = 1; k < 3; ++k) axis = std::fabs(n[k]) > std::fabs(n[axis]) ? k : axis;
            EXPECT_NEAR(std::fabs(n[axis]), 1, 1e-5) << v / 3;
            EXPECT_GT(n[axis] * p[axis], 0) << v / 3;  // outward
        }
    }
}

}  // namespace
}  // namespace bw
