// Payload bytes come from another process: decoding must never crash, read out of bounds or allocate
// beyond what the input can hold, and whatever it accepts must encode back to the same bytes.
#include "fuzz/FuzzTarget.h"
#include "modelpreview/ModelPreviewPayload.h"

#include <cstdlib>
#include <limits>

BW_FUZZ_TARGET(Bxm3DecodeFuzzer) {
    if (size == 0) return 0;
    // The first byte picks the limits: the standard preset, or limits so large that only the checked
    // arithmetic and the input's length stand between a hostile count and an allocation.
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const bw::ModelPreviewLimits limits = (data[0] & 1)
        ? bw::ModelPreviewLimits{huge, huge, huge, huge, huge, huge, huge, huge}
        : bw::ModelPreviewLimits::standard();
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    auto decoded = bw::ModelPreviewPayload::decode(bytes, limits);
    if (decoded) {
        if (decoded->validate(limits)) std::abort();
        const std::vector<std::uint8_t> again = decoded->encoded();
        if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
    }
    return 0;
}
