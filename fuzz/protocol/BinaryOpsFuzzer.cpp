// Binary op stream decode and op JSON writing, over the input that BinaryOpsInput.h describes.
#include <cstdint>
#include <cstdlib>

#include "fuzz/FuzzTarget.h"
#include "fuzz/protocol/BinaryOpsInput.h"
#include "WidgetSandbox/validation/core/IconExpansion.h"
#include "fuzz/FuzzRequire.h"

namespace {

class Icons : public bw::IconExpansion {
public:
    std::optional<std::string> expandAttribute(std::string_view value, std::optional<std::string_view> name) override {
        if (name && *name == "tag") return std::nullopt;
        // Only a value of five bytes or more that mentions an icon is replaced, so a bare "icon",
        // with four, stays as it is. The replacement carries a two-byte UTF-8 character, which
        // brings in non-ASCII text.
        if (value.size() > 4 && mentionsIcon(value)) return std::string("url(x\xC3\xA9)");
        return std::nullopt;
    }
    std::string expandText(std::string text) override { return text; }
};

using bw::fuzz::require;

const bw::StagedCanvasBatches& staged() {
    static const bw::StagedCanvasBatches batches{
        {1, bw::WidgetCanvasBatch({0, 0, 0, 2, 0, 1.5, 1, 0}, {"fillText"})},
        {2, bw::WidgetCanvasBatch({0, 5, 0, 0}, {})},
    };
    return batches;
}

}  // namespace

BW_FUZZ_TARGET(BinaryOpsFuzzer) {
    auto input = bw::fuzz::binaryOpsInput(data, size);
    if (!input) return 0;
    const uint8_t flags = input->flags;
    const auto& payload = input->payload;

    Icons icons;
    bw::BinaryInternTable table;
    // The second round decodes the same payload against the table the first one left, so strings
    // already interned are met too.
    for (int round = 0; round < 2; ++round) {
        const auto before = table.strings();
        const size_t beforeBytes = table.bytes();
        // Bit 1 turns icon expansion on; bit 0 was used when the input was split. Flags of 3 thus
        // keep the stream's own first word and expand icons.
        auto result = bw::BinaryOps::decode(payload, table, (flags & 2) ? &icons : nullptr);
        if (!result) {
            // A refused stream must leave the table as it was, hence the copies taken before
            // decoding.
            require(table.strings() == before && table.bytes() == beforeBytes);
            require(!result.error().text().empty());
            continue;
        }
        // Only an overflowed stream may hold a number of ops that differs from its count.
        require(result->overflowed || int64_t(result->ops.size()) == result->count);
        for (bool placeholders : {true, false}) {
            std::string text = bw::BinaryOps::opsJSON(result->ops, staged(), placeholders);
            require(bw::JSONValue::parse(text).has_value());
        }
    }
    return 0;
}
