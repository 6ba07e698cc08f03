// Import + extract + encode of a 100k-triangle model in OBJ, binary STL and binary PLY, timed beside
// assimp's own import of the same file, the ratio printed beside the ratio it should stay within. Our import
// gives every mesh without normals smoothed normals (the OBJ and PLY files here have none; the STL file has
// them), so the baseline the ratio is taken against is assimp's import with its own smooth-normal step, at
// the same crease angle; that step leaves meshes that have normals alone. The plain import's time and the
// ratio to it are printed too (assimp_plain_ms, ratio_plain).
#include <benchmark/benchmark.h>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <string>
#include <vector>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/import/NormalGeneration.h"
#include "platform/TemporaryFolder.h"

namespace {

// A wavy grid of side x side vertices: 2 (side - 1)^2 triangles (100,352 for 225).
constexpr int side = 225;

float height(int x, int y) { return 0.1f * static_cast<float>(std::sin(x * 0.2) * std::cos(y * 0.3)); }

struct Files {
    bw::TemporaryFolder folder{"bw-import-bench"};
    std::filesystem::path obj, stl, ply;

    Files() {
        obj = folder / "grid.obj";
        stl = folder / "grid.stl";
        ply = folder / "grid.ply";
        std::vector<std::array<int, 3>> triangles;
        for (int y = 0; y + 1 < side; ++y) {
            for (int x = 0; x + 1 < side; ++x) {
                const int a = y * side + x, b = a + 1, c = a + side, d = c + 1;
                triangles.push_back({a, b, d});
                triangles.push_back({a, d, c});
            }
        }
        auto position = [](int i) {
            const int x = i % side, y = i / side;
            return std::array<float, 3>{static_cast<float>(x) / side, static_cast<float>(y) / side, height(x, y)};
        };
        {
            std::ofstream out(obj);
            for (int i = 0; i < side * side; ++i) {
                const auto p = position(i);
                out << "v " << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
            }
            for (const auto& t : triangles) out << "f " << t[0] + 1 << ' ' << t[1] + 1 << ' ' << t[2] + 1 << '\n';
        }
        {
            std::ofstream out(stl, std::ios::binary);
            const std::string header(80, ' ');
            out.write(header.data(), 80);
            const auto count = static_cast<std::uint32_t>(triangles.size());
            out.write(reinterpret_cast<const char*>(&count), 4);
            for (const auto& t : triangles) {
                const float normal[3] = {0, 0, 1};
                out.write(reinterpret_cast<const char*>(normal), 12);
                for (int k : t) {
                    const auto p = position(k);
                    out.write(reinterpret_cast<const char*>(p.data()), 12);
                }
                out.write("\0\0", 2);
            }
        }
        {
            std::ofstream out(ply, std::ios::binary);
            out << "ply\nformat binary_little_endian 1.0\nelement vertex " << side * side
                << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << triangles.size()
                << "\nproperty list uchar int vertex_indices\nend_header\n";
            for (int i = 0; i < side * side; ++i) {
                const auto p = position(i);
                out.write(reinterpret_cast<const char*>(p.data()), 12);
            }
            for (const auto& t : triangles) {
                out.put(3);
                out.write(reinterpret_cast<const char*>(t.data()), 12);
            }
        }
    }
};

const Files& files() {
    static const Files instance;
    return instance;
}

// The most an import may take, as a multiple of assimp's own import.
constexpr double targetRatio = 1.5;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// assimp's ReadFile of the file, with the given post-processing, in seconds.
double assimpImport(const std::filesystem::path& file, unsigned steps) {
    const auto start = std::chrono::steady_clock::now();
    Assimp::Importer importer;
    // Faces more than acos(creaseThreshold) apart keep their own normals, as in ours.
    importer.SetPropertyFloat(AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE,
                              static_cast<float>(std::acos(bw::NormalGeneration::creaseThreshold) * 180 / std::numbers::pi));
    const aiScene* scene = importer.ReadFile(file.string(), steps);
    benchmark::DoNotOptimize(scene);
    return seconds(std::chrono::steady_clock::now() - start);
}

// Ours (import, extract, encode) under manual time; assimp's own ReadFile of the same file beside it, with
// and without its smooth-normal step.
void importExtractEncode(benchmark::State& state, const std::filesystem::path& file) {
    double ours = 0, theirs = 0, theirsPlain = 0;
    std::size_t payloadBytes = 0;
    bool smoothFirst = true;
    for (auto _ : state) {
        double ourTime;
        {
            const auto start = std::chrono::steady_clock::now();
            auto payload = bw::ModelPreviewImporter::importPayload(file, bw::ModelPreviewLimits::standard());
            if (!payload) {
                state.SkipWithError("import failed");
                return;
            }
            payloadBytes = payload->encoded().size();
            ourTime = seconds(std::chrono::steady_clock::now() - start);
        }
        // Our payload is gone before the baselines run, and they take turns going first, so neither finds
        // the heap in a state the other does not.
        if (smoothFirst) theirs += assimpImport(file, aiProcess_GenSmoothNormals);
        theirsPlain += assimpImport(file, 0);
        if (!smoothFirst) theirs += assimpImport(file, aiProcess_GenSmoothNormals);
        smoothFirst = !smoothFirst;
        ours += ourTime;
        state.SetIterationTime(ourTime);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["assimp_ms"] = benchmark::Counter(theirs * 1000 / iterations);
    state.counters["assimp_plain_ms"] = benchmark::Counter(theirsPlain * 1000 / iterations);
    state.counters["ratio"] = benchmark::Counter(ours / theirs);
    state.counters["ratio_plain"] = benchmark::Counter(ours / theirsPlain);
    state.counters["target"] = benchmark::Counter(targetRatio);
    state.counters["met"] = benchmark::Counter(ours / theirs <= targetRatio ? 1 : 0);
    state.counters["payload_MB"] = benchmark::Counter(static_cast<double>(payloadBytes) / 1e6);
}

void BM_ImportObj(benchmark::State& state) { importExtractEncode(state, files().obj); }
void BM_ImportBinaryStl(benchmark::State& state) { importExtractEncode(state, files().stl); }
void BM_ImportBinaryPly(benchmark::State& state) { importExtractEncode(state, files().ply); }

BENCHMARK(BM_ImportObj)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBinaryStl)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBinaryPly)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
