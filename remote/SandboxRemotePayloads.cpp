/*
 * Packs binary ops and staged canvas batches into flat byte blobs and reads them back. Binary ops
 * travel as two blobs, words and strings, while all canvas batches share one blob with a count in
 * front of each variable part. The decoders check each claimed count against its limit before
 * reading what it covers, and a single bad field discards the whole payload rather than returning
 * part of it.
 */
#include <algorithm>
#include <bit>

#include "platform/ByteReader.h"
#include "platform/Text.h"
#include "remote/SandboxRemoteCoding.h"

namespace bw::SandboxRemoteCoding {

static_assert(std::endian::native == std::endian::little, "blobs are written in the machine's byte order");

std::pair<Bytes, Bytes> encode(const BinaryOpsPayload& payload) {
    ByteWriter words;
    words.appendArray(std::span<const int32_t>(payload.words));
    return {std::move(words).take(), payload.strings};
}

std::optional<BinaryOpsPayload> decodeBinary(ByteView words, ByteView strings) {
    // Words are four bytes each: 8 bytes give two words, 10 bytes are refused.
    if (words.size() % 4 != 0) return std::nullopt;
    if (words.size() / 4 > maxBinaryWords) return std::nullopt;
    if (strings.size() > maxBinaryStringBytes) return std::nullopt;
    ByteReader reader(words);
    auto list = reader.readArray<int32_t>(words.size() / 4);
    if (!list) return std::nullopt;
    return BinaryOpsPayload{std::move(*list), Bytes(strings.begin(), strings.end())};
}

Bytes encode(const StagedCanvasBatches& canvas) {
    // Sorting pointers avoids copying the batches, and ordering by key makes equal maps encode to
    // equal bytes whatever order the map iterates in.
    std::vector<const StagedCanvasBatches::value_type*> entries;
    entries.reserve(canvas.size());
    for (auto& entry : canvas) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto a, auto b) { return a->first < b->first; });

    ByteWriter out;
    out.u32(static_cast<uint32_t>(entries.size()));
    for (auto entry : entries) {
        auto& batch = entry->second;
        // Per batch: key (8 bytes), word count (4), words (8 each), string count (4), then each
        // string's length (4) and bytes. One batch with two words and the string "abc" takes 4 + 8
        // + 4 + 16 + 4 + 4 + 3 = 43 bytes with the leading batch count. decodeCanvas reads the
        // same order, so change both together.
        out.i64(entry->first);
        out.u32(static_cast<uint32_t>(batch.words().size()));
        out.appendArray(std::span<const double>(batch.words()));
        out.u32(static_cast<uint32_t>(batch.strings().size()));
        for (auto& text : batch.strings()) {
            out.u32(static_cast<uint32_t>(text.size()));
            out.append(std::string_view(text));
        }
    }
    return std::move(out).take();
}

std::optional<StagedCanvasBatches> decodeCanvas(ByteView blob) {
    if (blob.size() > maxCanvasBlobBytes) return std::nullopt;
    ByteReader reader(blob);
    auto count = reader.u32();
    if (!count || *count > maxCanvasBatches) return std::nullopt;

    // Totals run across all batches, so many small batches cannot add up past a limit. 64 bits
    // keep the sums of 32-bit counts from wrapping.
    int64_t wordTotal = 0;
    int64_t stringTotal = 0;
    int64_t byteTotal = 0;
    StagedCanvasBatches canvas;
    for (uint32_t entry = 0; entry < *count; ++entry) {
        auto key = reader.i64();
        auto wordCount = reader.u32();
        if (!key || !wordCount) return std::nullopt;
        wordTotal += *wordCount;
        if (wordTotal > maxCanvasWords) return std::nullopt;
        auto words = reader.readArray<double>(*wordCount);  // checks the bytes left first
        auto stringCount = reader.u32();
        if (!words || !stringCount) return std::nullopt;
        stringTotal += *stringCount;
        if (stringTotal > maxCanvasStrings) return std::nullopt;

        std::vector<std::string> strings;
        // The count is only a claim until the strings are read, so at most 1024 slots are reserved
        // up front and the vector grows from there.
        strings.reserve(std::min<uint32_t>(*stringCount, 1024));
        for (uint32_t i = 0; i < *stringCount; ++i) {
            auto length = reader.u32();
            if (!length) return std::nullopt;
            auto text = reader.takeText(*length);
            if (!text) return std::nullopt;
            byteTotal += *length;
            if (byteTotal > maxCanvasStringBytes || !isValidUTF8(*text)) return std::nullopt;
            strings.emplace_back(*text);
        }
        // A repeated key replaces the earlier batch, but both count towards the totals.
        canvas.insert_or_assign(*key, WidgetCanvasBatch(std::move(*words), std::move(strings)));
    }
    // Bytes left after the last batch make the blob invalid.
    if (!reader.atEnd()) return std::nullopt;
    return canvas;
}

}  // namespace bw::SandboxRemoteCoding
