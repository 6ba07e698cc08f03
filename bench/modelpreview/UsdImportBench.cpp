// Import + extract + encode of a 1M-triangle mesh as usdc and as usda, each timed beside the same mesh
// as binary PLY through the asset road: the ratio is the USD reader's cost over the asset road's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "platform/TemporaryFolder.h"
#include "tests/modelpreview/import/usd/CrateWriter.h"

namespace {

// A wavy grid of side x side vertices: 2 (side - 1)^2 triangles (1,002,528 for 709).
constexpr int side = 709;

// Holds one mesh in three encodings. All are written from the same points, counts and indices, so
// the timings differ by format and not by geometry.
struct Files {
    bw::TemporaryFolder folder{"bw-usd-bench"};
    std::filesystem::path usdc, usda, ply;

    Files() {
        usdc = folder / "grid.usdc";
        usda = folder / "grid.usda";
        ply = folder / "grid.ply";
        std::vector<double> points;
        std::vector<std::int32_t> counts, indices;
        for (int i = 0; i < side * side; ++i) {
            // Unfolds the running index into column and row: i = 710 gives x = 1, y = 1. The index
            // is again y * side + x, as the face loop expects.
            const int x = i % side, y = i / side;
            points.insert(points.end(), {static_cast<double>(x) / side, static_cast<double>(y) / side,
                                         0.1 * std::sin(x * 0.2) * std::cos(y * 0.3)});
        }
        for (int y = 0; y + 1 < side; ++y) {
            for (int x = 0; x + 1 < side; ++x) {
                const int a = y * side + x, b = a + 1, c = a + side, d = c + 1;
                // Each cell adds six indices and two counts, so counts holds one entry per
                // triangle. The first cell adds 0, 1, 710 and 0, 710, 709.
                indices.insert(indices.end(), {a, b, d, a, d, c});
                counts.insert(counts.end(), {3, 3});
            }
        }
        {
            // The block frees the writer and its bytes before the text file is written.
            bw::UsdTest::CrateWriter w;
            // The child name listed here has to match the path of the next spec, or the mesh would
            // not be reachable from the root.
            w.spec("/", w.pseudoRoot, {{"metersPerUnit", w.doubleValue(1)}, {"primChildren", w.tokenVector({"Grid"})}});
            w.spec("/Grid", w.prim, {{"specifier", w.specifierValue(0)}, {"typeName", w.tokenValue("Mesh")}});
            // In USD a mesh without this attribute is a Catmull-Clark subdivision surface; "none"
            // keeps it a plain polygon mesh, like the PLY.
            w.spec("/Grid.subdivisionScheme", w.attribute, {{"default", w.tokenValue("none")}});
            // The points are one flat list of doubles, taken three to an element.
            w.spec("/Grid.points", w.attribute, {{"default", w.arrayValue(w.Vec3f, points, 3)}});
            w.spec("/Grid.faceVertexCounts", w.attribute, {{"default", w.compressedInts(counts)}});
            w.spec("/Grid.faceVertexIndices", w.attribute, {{"default", w.compressedInts(indices)}});
            const auto bytes = w.finish();
            // The temporary stream closes at the end of this statement, so the file is complete
            // before anything reads it.
            std::ofstream(usdc, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        {
            std::ofstream out(usda);
            out << "#usda 1.0\n(\n    metersPerUnit = 1\n)\ndef Mesh \"Grid\" {\n    uniform token subdivisionScheme = \"none\"\n    point3f[] points = [";
            // Streams print six significant digits by default, so the text coordinates are
            // rounded: 1/709 is written as 0.00141044. The separator comes before every point but
            // the first, which leaves no trailing comma.
            for (std::size_t i = 0; i < points.size(); i += 3) out << (i ? ", (" : "(") << points[i] << ", " << points[i + 1] << ", " << points[i + 2] << ')';
            out << "]\n    int[] faceVertexCounts = [";
            for (std::size_t i = 0; i < counts.size(); ++i) out << (i ? ", " : "") << counts[i];
            out << "]\n    int[] faceVertexIndices = [";
            for (std::size_t i = 0; i < indices.size(); ++i) out << (i ? ", " : "") << indices[i];
            out << "]\n}\n";
        }
        {
            std::ofstream out(ply, std::ios::binary);
            // The face count is counts.size(), since there is one count per triangle.
            out << "ply\nformat binary_little_endian 1.0\nelement vertex " << side * side
                << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << counts.size()
                << "\nproperty list uchar int vertex_indices\nend_header\n";
            // Walks single components, not points: the flat list is already in x, y, z order, so
            // narrowing each to a 4-byte float gives the vertex layout of the header.
            for (std::size_t i = 0; i < points.size(); ++i) {
                const auto v = static_cast<float>(points[i]);
                out.write(reinterpret_cast<const char*>(&v), 4);
            }
            for (std::size_t i = 0; i < indices.size(); i += 3) {
                out.put(3);
                // The three indices lie side by side as 32-bit integers, so 12 bytes from the
                // first one cover the triangle.
                out.write(reinterpret_cast<const char*>(&indices[i]), 12);
            }
        }
    }
};

// Built on the first call. The benchmarks call it for their path argument, so the files are
// written before any clock starts.
const Files& files() {
    static const Files instance;
    return instance;
}

// Seconds for import, extract and encode; none when the import fails.
std::optional<double> importSeconds(const std::filesystem::path& file, std::size_t& payloadBytes) {
    const auto start = std::chrono::steady_clock::now();
    auto payload = bw::ModelPreviewImporter::importPayload(file, bw::ModelPreviewLimits::standard());
    if (!payload) return std::nullopt;
    // Encoding happens before the clock is read again, so it is part of the result. A failed
    // import returns earlier and leaves payloadBytes as it was.
    payloadBytes = payload->encoded().size();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the given file and the PLY in turn within each iteration. Only the USD time is reported as
// iteration time; the PLY time shows up in the counters.
void importBesidePly(benchmark::State& state, const std::filesystem::path& file) {
    double usd = 0, ply = 0;
    std::size_t payloadBytes = 0, plyBytes = 0;
    for (auto _ : state) {
        const auto usdTime = importSeconds(file, payloadBytes);
        const auto plyTime = importSeconds(files().ply, plyBytes);
        if (!usdTime || !plyTime) {
            state.SkipWithError("import failed");
            return;
        }
        usd += *usdTime;
        ply += *plyTime;
        state.SetIterationTime(*usdTime);
    }
    state.counters["ply_ms"] = benchmark::Counter(ply * 1000 / static_cast<double>(state.iterations()));
    // Total over total: 3.0 s for USD against 1.5 s for PLY gives 2.
    state.counters["ratio"] = benchmark::Counter(usd / ply);
    // Sizes are in units of 1,000,000 bytes. The payload size is that of the last iteration.
    state.counters["file_MB"] = benchmark::Counter(static_cast<double>(std::filesystem::file_size(file)) / 1e6);
    state.counters["payload_MB"] = benchmark::Counter(static_cast<double>(payloadBytes) / 1e6);
}

void BM_ImportUsdc(benchmark::State& state) { importBesidePly(state, files().usdc); }
void BM_ImportUsda(benchmark::State& state) { importBesidePly(state, files().usda); }

// The count is fixed because the PLY import in each iteration is not part of the manual time, so
// the library could not allow for it when choosing a count.
BENCHMARK(BM_ImportUsdc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportUsda)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
