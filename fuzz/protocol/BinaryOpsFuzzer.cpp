// Binary op stream decode and op JSON writing. Input: flags byte, 2-byte word-byte count, the
// words (little-endian), then the string bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/validation/core/IconExpansion.h"

namespace {

class Icons : public bw::IconExpansion {
public:
    std::optional<std::string> expandAttribute(std::string_view value, std::optional<std::string_view> name) override {
        if (name && *name == "tag") return std::nullopt;
        if (value.size() > 4 && mentionsIcon(value)) return std::string("url(x\xC3\xA9)");
        return std::nullopt;
    }
    std::string expandText(std::string text) override { return text; }
};

void require(bool ok) {
    if (!ok) std::abort();
}

const bw::StagedCanvasBatches& staged() {
    static const bw::StagedCanvasBatches batches{
        {1, bw::WidgetCanvasBatch({0, 0, 0, 2, 0, 1.5, 1, 0}, {"fillText"})},
        {2, bw::WidgetCanvasBatch({0, 5, 0, 0}, {})},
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
    // Mostly start with a valid header so the fuzzer spends its time on instructions.
    if (!(flags & 1) && !payload.words.empty()) payload.words[0] = bw::BinaryOps::headerWord;

    Icons icons;
    bw::BinaryInternTable table;
    for (int round = 0; round < 2; ++round) {
        const auto before = table.strings();
        const size_t beforeBytes = table.bytes();
        auto result = bw::BinaryOps::decode(payload, table, (flags & 2) ? &icons : nullptr);
        if (!result) {
            require(table.strings() == before && table.bytes() == beforeBytes);
            require(!result.error().text().empty());
            continue;
        }
        require(result->overflowed || int64_t(result->ops.size()) == result->count);
        for (bool placeholders : {true, false}) {
            std::string text = bw::BinaryOps::opsJSON(result->ops, staged(), placeholders);
            require(bw::JSONValue::parse(text).has_value());
        }
    }
    return 0;
}
