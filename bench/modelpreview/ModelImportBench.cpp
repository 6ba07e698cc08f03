// Import + extract + encode of a 100k-triangle grid and a 1M-triangle torus in OBJ, binary STL and binary
// PLY, timed beside assimp's own import of the same file, the ratio printed beside the ratio it should stay
// within. The baseline is the import our asset road asks assimp for: ReadFile with aiProcess_FlipUVs alone
// (what OBJ and PLY are read with, and what STL was read with before our own reader). Everything we add
// after it (joining, normal generation, extraction, encoding) counts against us. assimp's import with its
// own smooth-normal step at our crease angle is printed beside it (assimp_smooth_ms, ratio_smooth).
//
// New memory costs far more than reused memory here (a page fault per 4 KiB), and what one import leaves
// in a process (the allocator's free lists and raised mmap threshold, heap regions advised onto huge
// pages) makes the next import there faster or slower: so every timed import runs in a fresh process of
// its own, and faults in all it uses as an import process would, and frees it before its time stops. The
// three take turns going first, and each figure is the median over the turns.
#include <benchmark/benchmark.h>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/import/NormalGeneration.h"
#include "platform/TemporaryFolder.h"

namespace {

// A wavy grid of side x side vertices: 2 (side - 1)^2 triangles (100,352 for 225), every STL facet normal
// (0, 0, 1). A closed torus of 1000 x 500 vertices: 1,000,000 triangles, each STL facet with its own
// normal, so its corners join only where facets share a plane (about three million vertices, past the
// standard vertex limit: the torus is imported under limits that admit it).
constexpr int side = 225;
constexpr int ringSegments = 1000, tubeSegments = 500;

float height(int x, int y) { return 0.1f * static_cast<float>(std::sin(x * 0.2) * std::cos(y * 0.3)); }

struct Model {
    std::vector<std::array<int, 3>> triangles;
    int vertexCount = 0;
    std::function<std::array<float, 3>(int)> position;
    bool facetNormals = false;  // STL: each facet's own normal, else (0, 0, 1) for every facet
};

Model grid() {
    Model model;
    for (int y = 0; y + 1 < side; ++y) {
        for (int x = 0; x + 1 < side; ++x) {
            const int a = y * side + x, b = a + 1, c = a + side, d = c + 1;
            model.triangles.push_back({a, b, d});
            model.triangles.push_back({a, d, c});
        }
    }
    model.vertexCount = side * side;
    model.position = [](int i) {
        const int x = i % side, y = i / side;
        return std::array<float, 3>{static_cast<float>(x) / side, static_cast<float>(y) / side, height(x, y)};
    };
    return model;
}

Model torus() {
    Model model;
    const auto at = [](int u, int v) { return (u % ringSegments) * tubeSegments + v % tubeSegments; };
    for (int u = 0; u < ringSegments; ++u) {
        for (int v = 0; v < tubeSegments; ++v) {
            model.triangles.push_back({at(u, v), at(u + 1, v), at(u + 1, v + 1)});
            model.triangles.push_back({at(u, v), at(u + 1, v + 1), at(u, v + 1)});
        }
    }
    model.vertexCount = ringSegments * tubeSegments;
    model.position = [](int i) {
        const double u = 2 * std::numbers::pi * (i / tubeSegments) / ringSegments;
        const double v = 2 * std::numbers::pi * (i % tubeSegments) / tubeSegments;
        const double r = 1 + 0.35 * std::cos(v);
        return std::array<float, 3>{static_cast<float>(r * std::cos(u)), static_cast<float>(r * std::sin(u)),
                                    static_cast<float>(0.35 * std::sin(v))};
    };
    model.facetNormals = true;
    return model;
}

struct Files {
    bw::TemporaryFolder folder{"bw-import-bench"};
    std::filesystem::path obj, stl, ply;

    explicit Files(const char* name, const Model& model) {
        obj = folder / (std::string(name) + ".obj");
        stl = folder / (std::string(name) + ".stl");
        ply = folder / (std::string(name) + ".ply");
        const auto& triangles = model.triangles;
        const auto& position = model.position;
        const int vertexCount = model.vertexCount;
        {
            std::ofstream out(obj);
            for (int i = 0; i < vertexCount; ++i) {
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
                const auto a = position(t[0]), b = position(t[1]), c = position(t[2]);
                const std::array<float, 3> u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
                std::array<float, 3> n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
                const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                for (float& component : n) component = length > 0 ? component / length : 0;
                if (!model.facetNormals) n = {0, 0, 1};
                out.write(reinterpret_cast<const char*>(n.data()), 12);
                for (const auto& p : {a, b, c}) out.write(reinterpret_cast<const char*>(p.data()), 12);
                out.write("\0\0", 2);
            }
        }
        {
            std::ofstream out(ply, std::ios::binary);
            out << "ply\nformat binary_little_endian 1.0\nelement vertex " << vertexCount
                << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << triangles.size()
                << "\nproperty list uchar int vertex_indices\nend_header\n";
            for (int i = 0; i < vertexCount; ++i) {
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

constexpr const char* importOnceFlag = "--import-once";

const Files& gridFiles() {
    static const Files instance("grid", grid());
    return instance;
}

const Files& torusFiles() {
    static const Files instance("torus", torus());
    return instance;
}

// The most an import may take, as a multiple of assimp's own import.
constexpr double targetRatio = 1.5;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

enum class Side { ours, assimp, assimpSmooth };
constexpr const char* sideNames[] = {"ours", "assimp", "assimp-smooth"};

// assimp's ReadFile of the file, with the given post-processing, in seconds. Each side is timed until it has
// freed all it made, as a finished import does: ours frees assimp's scene on the way, so the baseline's
// scene is freed within its time too.
double assimpImport(const std::filesystem::path& file, unsigned steps) {
    const auto start = std::chrono::steady_clock::now();
    {
        Assimp::Importer importer;
        // Faces more than acos(creaseThreshold) apart keep their own normals, as in ours.
        importer.SetPropertyFloat(AI_CONFIG_PP_GSN_MAX_SMOOTHING_ANGLE,
                                  static_cast<float>(std::acos(bw::NormalGeneration::creaseThreshold) * 180 / std::numbers::pi));
        const aiScene* scene = importer.ReadFile(file.string(), steps);
        benchmark::DoNotOptimize(scene);
        // A baseline that failed would be no baseline.
        if (scene == nullptr) return -1;
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

// Ours (import, extract, encode) in seconds, or -1 when it failed.
double ourImport(const std::filesystem::path& file, const bw::ModelPreviewLimits& limits, std::size_t& payloadBytes) {
    const auto start = std::chrono::steady_clock::now();
    {
        auto payload = bw::ModelPreviewImporter::importPayload(file, limits);
        if (!payload) return -1;
        payloadBytes = payload->encoded().size();
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

// One timed import in this process, which was started for it: prints the seconds and the payload's size.
int importOnce(Side side, const std::filesystem::path& file, std::int64_t maxVertices) {
    auto limits = bw::ModelPreviewLimits::standard();
    limits.maxVertices = maxVertices;
    std::size_t payloadBytes = 0;
    const double time = side == Side::ours      ? ourImport(file, limits, payloadBytes)
                        : side == Side::assimp ? assimpImport(file, aiProcess_FlipUVs)
                                               : assimpImport(file, aiProcess_FlipUVs | aiProcess_GenSmoothNormals);
    std::printf("%.9f %zu\n", time, payloadBytes);
    return time < 0 ? 1 : 0;
}

// Each timed import runs in a process of its own, started for it: the heap, the allocator's thresholds and
// the huge-page advice that an earlier import leaves behind in a process would favour whichever side runs
// after it. Every import, ours or assimp's, starts as a fresh import process does. Seconds and payload
// bytes, or none when the import failed.
std::optional<std::pair<double, std::size_t>> importInFreshProcess(Side side, const std::filesystem::path& file,
                                                                    std::int64_t maxVertices) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return std::nullopt;
    const std::string vertices = std::to_string(maxVertices), path = file.string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        ::execl("/proc/self/exe", "ModelImportBench", importOnceFlag, sideNames[static_cast<int>(side)], path.c_str(),
                vertices.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    double time = 0;
    std::size_t bytes = 0;
    if (std::sscanf(output.c_str(), "%lf %zu", &time, &bytes) != 2) return std::nullopt;
    return std::pair{time, bytes};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Ours under manual time; assimp's plain import (the baseline) and its import with smooth normals beside
// it. The three take turns going first, and the ratios are of the medians over the iterations, so a moment
// of load on the machine moves one sample, not the figure.
void importExtractEncode(benchmark::State& state, const std::filesystem::path& file,
                         std::int64_t maxVertices = bw::ModelPreviewLimits::standard().maxVertices) {
    std::vector<double> ours, theirs, theirsSmooth;
    std::size_t payloadBytes = 0;
    int turn = 0;
    for (auto _ : state) {
        double times[3] = {};
        for (int k = 0; k < 3; ++k) {
            const auto side = static_cast<Side>((turn + k) % 3);
            const auto result = importInFreshProcess(side, file, maxVertices);
            if (!result) {
                state.SkipWithError(side == Side::ours ? "import failed" : "assimp's own import failed");
                return;
            }
            times[static_cast<int>(side)] = result->first;
            if (side == Side::ours) payloadBytes = result->second;
        }
        turn = (turn + 1) % 3;
        ours.push_back(times[0]);
        theirs.push_back(times[1]);
        theirsSmooth.push_back(times[2]);
        state.SetIterationTime(times[0]);
    }
    const double ourMedian = median(ours), theirMedian = median(theirs), smoothMedian = median(theirsSmooth);
    state.counters["ours_ms"] = benchmark::Counter(ourMedian * 1000);
    state.counters["assimp_ms"] = benchmark::Counter(theirMedian * 1000);
    state.counters["assimp_smooth_ms"] = benchmark::Counter(smoothMedian * 1000);
    state.counters["ratio"] = benchmark::Counter(ourMedian / theirMedian);
    state.counters["ratio_smooth"] = benchmark::Counter(ourMedian / smoothMedian);
    state.counters["target"] = benchmark::Counter(targetRatio);
    state.counters["met"] = benchmark::Counter(ourMedian / theirMedian <= targetRatio ? 1 : 0);
    state.counters["payload_MB"] = benchmark::Counter(static_cast<double>(payloadBytes) / 1e6);
}

// The torus is imported under limits that admit its vertices.
constexpr std::int64_t torusMaxVertices = 4'000'000;

void BM_ImportObj(benchmark::State& state) { importExtractEncode(state, gridFiles().obj); }
void BM_ImportBinaryStl(benchmark::State& state) { importExtractEncode(state, gridFiles().stl); }
void BM_ImportBinaryPly(benchmark::State& state) { importExtractEncode(state, gridFiles().ply); }
void BM_ImportTorusObj(benchmark::State& state) { importExtractEncode(state, torusFiles().obj, torusMaxVertices); }
void BM_ImportTorusBinaryStl(benchmark::State& state) { importExtractEncode(state, torusFiles().stl, torusMaxVertices); }
void BM_ImportTorusBinaryPly(benchmark::State& state) { importExtractEncode(state, torusFiles().ply, torusMaxVertices); }

// Enough turns for a median that one slow sample does not move: the torus's take seconds each.
BENCHMARK(BM_ImportObj)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ImportBinaryStl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ImportBinaryPly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_ImportTorusObj)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ImportTorusBinaryStl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ImportTorusBinaryPly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

// Started with the flag, the process runs one timed import (see importInFreshProcess) instead of the
// benchmarks.
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], importOnceFlag) == 0) {
        for (int side = 0; side < 3; ++side) {
            if (std::strcmp(argv[2], sideNames[side]) == 0)
                return importOnce(static_cast<Side>(side), argv[3], std::strtoll(argv[4], nullptr, 10));
        }
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
