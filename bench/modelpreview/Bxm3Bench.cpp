// BXM3 throughput on a large model: 1M triangles with normals and texture coordinates, and one
// 4096 x 4096 texture (about 95 MB encoded).
#include "modelpreview/ModelPreviewPayload.h"

#include <benchmark/benchmark.h>

namespace {

using bw::ModelPreviewPayload;

// A grid of quads, two triangles each.
ModelPreviewPayload largePayload() {
    constexpr std::uint32_t side = 708;  // 707 x 707 x 2 = 999,698 triangles, 501,264 vertices
    ModelPreviewPayload::Mesh mesh;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            mesh.positions.insert(mesh.positions.end(), {float(x), float(y), 0});
            mesh.normals.insert(mesh.normals.end(), {0, 0, 1});
            mesh.texcoords.insert(mesh.texcoords.end(), {float(x) / side, float(y) / side});
        }
    }
    // Both loops stop one short of the last row and column, so the far corner a + side + 1 stays
    // inside the grid: the last quad has a = 500,554 and its far corner is 501,263, the last
    // vertex.
    for (std::uint32_t y = 0; y + 1 < side; ++y) {
        for (std::uint32_t x = 0; x + 1 < side; ++x) {
            const std::uint32_t a = y * side + x;
            // Both triangles wind the same way and share the diagonal from a + 1 to a + side: for
            // a = 0 they are (0, 1, 708) and (1, 709, 708).
            mesh.indices.insert(mesh.indices.end(), {a, a + 1, a + side, a + 1, a + side + 1, a + side});
        }
    }
    mesh.material = 0;
    ModelPreviewPayload payload;
    payload.meshes.push_back(std::move(mesh));
    payload.materials.push_back({.color = {1, 1, 1, 1}, .metalness = 0, .roughness = 0.5f, .texture = 0,
                                 .lighting = ModelPreviewPayload::Lighting::physicallyBased,
                                 .isDoubleSided = false});
    ModelPreviewPayload::Texture texture{4096, 4096, std::vector<std::uint8_t>(4096u * 4096u * 4u)};
    // The cast keeps the low byte, so the bytes vary instead of being uniform: i = 9 gives 279,
    // stored as 23. The pattern repeats every 256 bytes.
    for (std::size_t i = 0; i < texture.pixels.size(); ++i) texture.pixels[i] = static_cast<std::uint8_t>(i * 31);
    payload.textures.push_back(std::move(texture));
    return payload;
}

// Raises just the two texture limits, to exactly what largePayload's texture needs (67,108,864
// bytes). A larger texture there needs both raised here; the mesh has to fit the standard limits.
bw::ModelPreviewLimits largeLimits() {
    bw::ModelPreviewLimits limits = bw::ModelPreviewLimits::standard();
    limits.maxTextureDimension = 4096;
    limits.maxTextureBytes = 4096 * 4096 * 4;
    return limits;
}

// Built on the first call and then shared by the benchmarks, so the cost of building falls on
// whichever asks first.
const ModelPreviewPayload& payload() {
    static const ModelPreviewPayload p = largePayload();
    return p;
}

void Bxm3Encode(benchmark::State& state) {
    payload();  // built outside the timed loop
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = payload().encoded();
        // Taken from the result in hand, which saves an extra encode just to learn the size.
        bytes = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Bxm3Encode)->Unit(benchmark::kMillisecond);

// The input is encoded once before the loop. Each decoded result is destroyed within its
// iteration, so freeing it is part of the time.
void Bxm3Decode(benchmark::State& state) {
    const std::vector<std::uint8_t> encoded = payload().encoded();
    const bw::ModelPreviewLimits limits = largeLimits();
    for (auto _ : state) {
        auto decoded = ModelPreviewPayload::decode(encoded, limits);
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(Bxm3Decode)->Unit(benchmark::kMillisecond);

void Bxm3Validate(benchmark::State& state) {
    const bw::ModelPreviewLimits limits = largeLimits();
    // Validation reads the payload in memory, but its rate is given over the encoded size so that
    // it compares directly with encoding and decoding.
    const std::size_t bytes = payload().encoded().size();
    for (auto _ : state) benchmark::DoNotOptimize(payload().validate(limits));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Bxm3Validate)->Unit(benchmark::kMillisecond);

// The floor for both directions: one copy of the encoded size into freshly allocated memory. On hosts
// where first-touch page faults are slow this, not the codec, decides the figures above.
void Bxm3FreshCopyBaseline(benchmark::State& state) {
    const std::vector<std::uint8_t> encoded = payload().encoded();
    for (auto _ : state) {
        // Constructed anew each iteration, since reusing one buffer would leave out the allocation
        // this baseline has to include.
        std::vector<std::uint8_t> copy(encoded.begin(), encoded.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(Bxm3FreshCopyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
