// Binary op streams through the decoder and the native validator, over the input that
// BinaryOpsInput.h describes; the stream runs twice, so the second pass meets the mirror and intern
// table the first one left.
#include <memory>

#include "fuzz/FuzzTarget.h"
#include "fuzz/protocol/BinaryOpsInput.h"
#include "fuzz/validation/FuzzOracle.h"

namespace {

const bw::StagedCanvasBatches& staged() {
    static const bw::StagedCanvasBatches batches{
        {1, bw::WidgetCanvasBatch({0, 0, 0, 4, 0, 0, 0, 0, 0, 1, 0, 1, 2, -1, 0, 2, 0, 600, 0, 400}, {"fillRect"})},
        {2, bw::WidgetCanvasBatch({0, 0, 0, 3, 1, 1, 0, 0, 0, 0}, {"fillText", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"})},
        {3, bw::WidgetCanvasBatch({2, -1, 0, 2, 0, 20000, 0, 1}, {})},
    };
    return batches;
}

}  // namespace

BW_FUZZ_TARGET(ValidatorBinaryFuzzer) {
    auto input = bw::fuzz::binaryOpsInput(data, size);
    if (!input) return 0;
    const uint8_t flags = input->flags;
    const auto& payload = input->payload;

    auto oracle = std::make_shared<bw::fuzz::PassingOracle>();
    auto tables = bw::recommendedValidatorTables();
    tables.stop = flags & 2;
    bw::NativeValidator validator(tables, oracle, [](std::string_view, std::string_view) {});
    validator.setLoading(flags & 4);
    validator.setClock([] { return 0.0; });
    for (int round = 0; round < 2; ++round) {
        auto result = bw::BinaryOps::decode(payload, validator.intern(), nullptr);
        if (!result) continue;
        auto ops = validator.processBinaryBatch(result->ops, result->overflowed, result->count, staged());
        bw::WidgetOp::json(ops);
        bw::fuzz::checkInvariants(validator);
    }
    return 0;
}
