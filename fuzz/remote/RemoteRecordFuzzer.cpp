// Every record decoder of the remote link. Input: one byte choosing the decoder, then the blob.
// Whatever decodes must encode again into something its decoder reads.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzTarget.h"
#include "remote/SandboxRemoteCoding.h"
#include "remote/StrandelXPCInterface.h"
#include "fuzz/FuzzRequire.h"

using bw::fuzz::require;

BW_FUZZ_TARGET(RemoteRecordFuzzer) {
    using namespace bw;
    namespace Coding = SandboxRemoteCoding;
    // An empty input has no byte to choose by, and size - 1 below would wrap.
    if (size == 0) return 0;
    std::span<const uint8_t> blob(data + 1, size - 1);
    // The remainder picks the decoder: a byte of 10 gives 2, the widget data, while 7 or 15 reach
    // the default, the stats.
    switch (data[0] % 8) {
    case 0:
        if (auto config = Coding::decodeConfig(blob)) {
            // Here, as for the safe area and the wallet call, the second decode need only succeed;
            // the other records must also come back equal.
            require(Coding::decodeConfig(Coding::encode(*config)).has_value());
            auto clamped = Coding::clampedLimits(*config);
            // Clamped memory and CPU limits must stay above zero, while zero timers is an accepted
            // limit.
            require(clamped.memoryLimitBytes > 0 && clamped.cpuLimitMs > 0 && clamped.maxTimers >= 0);
        }
        break;
    case 1:
        if (auto area = Coding::decodeSafeArea(blob)) require(Coding::decodeSafeArea(Coding::encode(*area)).has_value());
        break;
    case 2:
        if (auto widgetData = Coding::decodeData(blob)) require(Coding::decodeData(Coding::encode(*widgetData)) == widgetData);
        break;
    case 3:
        if (auto outcome = Coding::decodeOutcome(blob)) require(Coding::decodeOutcome(Coding::encode(*outcome)) == outcome);
        break;
    case 4:
        if (auto call = Coding::decodeWallet(blob)) require(Coding::decodeWallet(Coding::encode(*call)).has_value());
        break;
    case 5: {
        // The result is used without a check for failure, so whatever the decoder makes of a
        // malformed blob goes through the round trip as well.
        auto map = StrandelXPCInterface::decodeStrings(blob);
        require(StrandelXPCInterface::decodeStrings(StrandelXPCInterface::encodeStrings(map)) == map);
        break;
    }
    case 6: {
        std::string_view text(reinterpret_cast<const char*>(blob.data()), blob.size());
        auto features = StrandelXPCInterface::decodeFeatures(text);
        require(StrandelXPCInterface::decodeFeatures(StrandelXPCInterface::encodeFeatures(features)) == features);
        break;
    }
    default:
        if (auto values = StrandelXPCInterface::decodeDoubles(blob, StrandelXPCInterface::maxStatsDoubles)) {
            if (auto stats = Coding::decodeStats(*values)) {
                // A NaN fails both comparisons, so this also demands that jsMs is a real number
                // within the range.
                require(stats->jsMs >= 0 && stats->jsMs <= Coding::maxStatValue && stats->tasks >= 0);
                require(Coding::decodeStats(Coding::encode(*stats)) == stats);
            }
        }
        break;
    }
    return 0;
}
