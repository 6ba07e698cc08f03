// Canvas call decoding, checks, measurements and both canvas JSON writers. Input: 2-byte count of
// word bytes, the words (a byte below 0xF0 is the small integer byte - 16, else the next 8 bytes
// are a raw double), then the call's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/protocol/OpText.h"
#include "fuzz/FuzzRequire.h"
#include "fuzz/FuzzTarget.h"

namespace {

using bw::fuzz::require;

void exercise(const bw::WidgetCanvasBatch& batch) {
    auto [count, malformed] = bw::CanvasWords::commandCount(batch);
    bool complete = batch.forEach([](auto&, auto) { return true; });
    require(complete == !malformed);
    auto js = batch.json(&bw::CanvasWords::appendNumberText);
    auto op = batch.json(&bw::OpText::appendOpNumber);
    require(js.has_value() == complete && op.has_value() == complete);
    if (js) require(bw::JSONValue::parse(*js).has_value());
    if (op) require(bw::JSONValue::parse(*op).has_value());
    auto commands = batch.commands();
    require(bw::JSONValue::parse(commands.jsonText()).has_value());
    if (complete) require(int64_t(commands.asArray()->size()) == count);
    bool passes = bw::CanvasWords::check(batch);
    if (passes) require(complete && count <= 4000);
    for (const auto& r : bw::CanvasWords::canvasSizes(batch.words()))
        require(r.offset >= 0 && size_t(r.offset) < batch.words().size() && r.width >= 0 && r.height <= 16384);
    for (const auto& e : bw::CanvasWords::complexTexts(batch))
        require(e.words.lower < e.words.upper && e.words.upper <= batch.words().size() && e.units > 0);
}

}  // namespace

BW_FUZZ_TARGET(CanvasBatchFuzzer) {
    if (size < 2) return 0;
    size_t wordBytes = size_t(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    if (wordBytes > size) wordBytes = size;
    std::vector<double> words;
    for (size_t i = 0; i < wordBytes;) {
        if (data[i] < 0xF0 || i + 9 > wordBytes) {
            words.push_back(double(int(data[i]) - 16));
            ++i;
        } else {
            double d;
            std::memcpy(&d, data + i + 1, 8);
            words.push_back(d);
            i += 9;
        }
    }
    std::string_view text(reinterpret_cast<const char*>(data + wordBytes), size - wordBytes);

    if (auto batch = bw::CanvasWords::decodeBatch(words, text)) exercise(*batch);
    // The same words as a batch with a fixed string table, so the walk sees streams the call
    // decoding would have cut short.
    static const std::vector<std::string> strings{"fillText", "fillRect", "\xE0\xB8\xAA\xE0\xB8\xA7 ok", "linear",
                                                  "lineWidth", "red"};
    exercise(bw::WidgetCanvasBatch(words, strings));
    return 0;
}
