// Binary op streams through the decoder and the native validator. Input: flags byte, 2-byte
// word-byte count, the words (little-endian), then the string bytes; the stream runs twice, so the
// second pass meets the mirror and intern table the first one left.
#include <cstring>
#include <memory>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    size_t wordBytes = size_t(data[1]) << 8 | data[2];
    data += 3;
    size -= 3;
    if (wordBytes > size) wordBytes = size;
    bw::BinaryOpsPayload payload;
    payload.words.resize(wordBytes / 4);
    if (!payload.words.empty()) std::memcpy(payload.words.data(), data, payload.words.size() * 4);
    payload.strings.assign(data + wordBytes, data + size);
    if (!(flags & 1) && !payload.words.empty()) payload.words[0] = bw::BinaryOps::headerWord;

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
