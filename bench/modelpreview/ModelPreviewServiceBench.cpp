// A 1M-triangle model (binary PLY) previewed end to end: request to payload bytes at the client
// through the sandboxed Orrery service, timed beside the same import in this process (the ratio is
// the cost of the service: copy, process boundary, out-of-line reply); the client's decode of that
// payload; and the offscreen render of its stage at 1024 x 1024.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "ipc/ServiceLauncher.h"
#include "modelpreview/client/ModelPreviewRemote.h"
#include "modelpreview/client/OrreryInterface.h"
#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/viewer/ModelPreviewStage.h"
#include "platform/TemporaryFolder.h"

namespace {

// side x side vertices: 2 (side - 1)^2 = 999,698 triangles.
constexpr int side = 708;

// Writes the grid as binary PLY in its constructor and keeps the folder for as long as the object
// lives. The folder is declared before the path because the path is built inside it.
struct Model {
    bw::TemporaryFolder folder{"bw-preview-bench"};
    std::filesystem::path ply;

    Model() {
        ply = folder / "grid.ply";
        std::ofstream out(ply, std::ios::binary);
        const int triangles = 2 * (side - 1) * (side - 1);
        // The header has to match the bytes below it exactly: 12 per vertex (three floats) and 13
        // per face (one count byte and three 4-byte indices). The numbers are written in host byte
        // order, so the little-endian format line holds on a little-endian host.
        out << "ply\nformat binary_little_endian 1.0\nelement vertex " << side * side
            << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << triangles
            << "\nproperty list uchar int vertex_indices\nend_header\n";
        // Rows run outermost, so vertex (x, y) gets index y * side + x, which the face loop relies
        // on.
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const std::array<float, 3> p{float(x) / side, float(y) / side,
                                             0.1f * float(std::sin(x * 0.05) * std::cos(y * 0.07))};
                out.write(reinterpret_cast<const char*>(p.data()), 12);
            }
        for (int y = 0; y + 1 < side; ++y)
            for (int x = 0; x + 1 < side; ++x) {
                // The four corners of a cell. For x = 0, y = 0 they are a = 0, b = 1, c = 708, d =
                // 709, giving triangles (0, 1, 709) and (0, 709, 708): they share the diagonal a-d
                // and wind the same way.
                const int a = y * side + x, b = a + 1, c = a + side, d = c + 1;
                for (const std::array<int, 3>& t : {std::array<int, 3>{a, b, d}, std::array<int, 3>{a, d, c}}) {
                    out.put(3);
                    out.write(reinterpret_cast<const char*>(t.data()), 12);
                }
            }
    }
};

// The first call writes the file and later calls reuse it, so the first caller pays for it. Call
// it once before a clock starts.
const Model& model() {
    static const Model instance;
    return instance;
}

// One client serves the whole process, so the timed calls go through the same remote as the
// untimed first call.
std::shared_ptr<bw::ModelPreviewRemote> remote() {
    static auto made = [] {
        bw::ModelPreviewRemote::Options options;
        options.launcher = bw::ipc::ServiceLauncher::make(BW_MODELPREVIEW_APP_DIR);
        return bw::ModelPreviewRemote::make(bw::ModelPreviewRemote::embeddedServiceName(BW_MODELPREVIEW_APP_DIR),
                                            bw::OrreryInterface::clientTimeout, options);
    }();
    return made;
}

// Turns the callback into a blocking call. The callback holds the promise by reference, so this
// function must wait for the answer before it returns. A second call of the callback would throw,
// as a promise takes one value.
bw::ModelPreviewRemote::Result previewThroughService() {
    std::promise<bw::ModelPreviewRemote::Result> answer;
    remote()->importModel(model().ply.string(), "ply", [&](bw::ModelPreviewRemote::Result r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_PreviewThroughServiceVsInProcess(benchmark::State& state) {
    if (!previewThroughService()) {  // launches the service outside the timing
        state.SkipWithError("the service did not answer with a payload");
        return;
    }
    double service = 0, inProcess = 0;
    // Both imports run in each iteration, so a slow spell of the machine tends to touch both sides
    // of the ratio.
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto bytes = previewThroughService();
        const double serviceTime = seconds(std::chrono::steady_clock::now() - start);
        if (!bytes) {
            state.SkipWithError("the service did not answer with a payload");
            return;
        }
        start = std::chrono::steady_clock::now();
        auto payload = bw::ModelPreviewImporter::importPayload(model().ply, bw::ModelPreviewLimits::standard());
        // Encoding belongs inside the timed span: the service's answer is already encoded bytes,
        // so both sides end at the same point.
        benchmark::DoNotOptimize(payload->encoded());
        inProcess += seconds(std::chrono::steady_clock::now() - start);
        service += serviceTime;
        // Only the service time is reported as the iteration's time; the in-process time reaches
        // the output through the counters.
        state.SetIterationTime(serviceTime);
    }
    state.counters["in_process_ms"] = benchmark::Counter(inProcess * 1000 / double(state.iterations()));
    // A ratio of sums, not a mean of ratios: 2.0 s through the service against 1.6 s in process
    // gives 1.25.
    state.counters["ratio"] = benchmark::Counter(service / inProcess);
}

// Imports once and keeps its own vector, so the bytes outlive the temporary payload. The decode
// and render benchmarks share it.
const std::vector<std::uint8_t>& payloadBytes() {
    static const auto bytes =
        bw::ModelPreviewImporter::importPayload(model().ply, bw::ModelPreviewLimits::standard())->encoded();
    return bytes;
}

void BM_PayloadDecodeAtClient(benchmark::State& state) {
    const auto& bytes = payloadBytes();
    for (auto _ : state) {
        auto decoded = bw::ModelPreviewPayload::decode(bytes, bw::ModelPreviewLimits::standard());
        benchmark::DoNotOptimize(decoded);
    }
    // Counts encoded input bytes, so the throughput says how fast the payload is read.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

void BM_OffscreenRender1024(benchmark::State& state) {
    auto renderer = bw::ViewerOffscreenRenderer::make();
    auto payload = bw::ModelPreviewPayload::decode(payloadBytes(), bw::ModelPreviewLimits::standard());
    auto made = bw::ModelPreviewModel::make(*payload, bw::ModelPreviewLimits::standard());
    if (!renderer || !made) {
        state.SkipWithError("no offscreen renderer or model");
        return;
    }
    const bw::ModelPreviewOrbit orbit((*made)->radius(), 35, 1);
    // The model, the orbit and the stage are built once, outside the loop, and the model is
    // declared first so that it outlives the stage.
    bw::ModelPreviewStage stage(**made, orbit, bw::ModelPreviewLighting::studio, false);
    renderer->snapshot(stage.scene(), *stage.cameraNode(), 1024, 1024, 4);  // meshes to the GPU once
    for (auto _ : state) {
        // Takes the same arguments as the call before the loop, so that call prepares exactly what
        // is measured here.
        auto image = renderer->snapshot(stage.scene(), *stage.cameraNode(), 1024, 1024, 4);
        benchmark::DoNotOptimize(image);
    }
}

// Manual time makes the library use SetIterationTime. The fixed count matters because the library
// would otherwise choose it from the service time alone, blind to the in-process import that each
// iteration also runs.
BENCHMARK(BM_PreviewThroughServiceVsInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PayloadDecodeAtClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OffscreenRender1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
