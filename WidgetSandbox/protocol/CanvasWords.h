// Pure operations on canvas batches and on op JSON that refers to them: decoding a canvas host
// call, the canvas vocabulary and value checks, measurements, and canvas placeholders.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/runtime/json/NumberText.h"
#include "WidgetSandbox/protocol/CanvasResize.h"

namespace bw::CanvasWords {

// Words bucketed by byte length 0 ... 32; longer words are never contained.
using WordTable = std::array<std::vector<std::string>, 33>;

std::vector<std::string> words(std::string_view wordList);
WordTable wordTable(std::string_view wordList);
// The candidate is a text or a byte range of a UTF-8 buffer; false when empty.
bool tableContains(std::string_view candidate, const WordTable& table);

// The canvas vocabulary, built once per process.
const WordTable& methods();
const WordTable& properties();
const WordTable& pathCommands();
const WordTable& gradients();

// The words of one canvas host call (commands, string lengths in UTF-16 units, string count) and
// its text (the strings joined); none when malformed.
std::optional<WidgetCanvasBatch> decodeBatch(std::span<const double> words, std::string_view text);

// True when the whole batch passes the vocabulary and value rules (at most 4000 commands).
bool check(const WidgetCanvasBatch& batch);

// (commands, malformed); a malformed stream always counts 0.
std::pair<int64_t, bool> commandCount(std::span<const double> words, size_t stringCount);
inline std::pair<int64_t, bool> commandCount(const WidgetCanvasBatch& batch) {
    return commandCount(batch.words(), batch.strings().size());
}

// The resizes of a batch, up to the first command that a light walk cannot read.
std::vector<CanvasResize> canvasSizes(std::span<const double> words);

struct ComplexTextEntry {
    WidgetCanvasBatch::WordRange words;  // from the command's first word to the end of its arguments
    int64_t units = 0;
    bool operator==(const ComplexTextEntry&) const = default;
};
// fillText and strokeText commands whose text has complex-text units above 0.
std::vector<ComplexTextEntry> complexTexts(const WidgetCanvasBatch& batch);

// {"op":"canvas","id":<digits>,"bin":<digits>} anywhere in op JSON: an op naming a staged batch.
struct Placeholder {
    struct ByteRange {
        size_t lower = 0;
        size_t upper = 0;
        bool operator==(const ByteRange&) const = default;
    };
    ByteRange range;  // opening brace to the byte after the closing brace
    int64_t id = 0;
    int64_t key = 0;
    bool operator==(const Placeholder&) const = default;
};
// The recorded placeholders in text order; only the first of each key is recorded.
std::vector<Placeholder> placeholders(std::string_view opsJSON);

// Every recorded placeholder replaced by a canvas op with the staged batch's canvas JSON (null
// when the key has no batch or its words are malformed).
std::string expandPlaceholders(std::string_view opsJSON, const StagedCanvasBatches& canvas);

// The most bytes of op text that the expansion may take: a string is written out at every
// reference to it, so a few staged bytes can stand for gigabytes. The renderer page drops any
// message larger than this anyway.
constexpr size_t maxExpandedBytes = 8u << 20;
// Whether expanding the placeholders stays within `limit` bytes, counted from the batches' words
// and strings (each string at its longest escaped form) before anything is written.
bool expansionFits(std::string_view opsJSON, const StagedCanvasBatches& canvas, size_t limit = maxExpandedBytes);

// The (node id, batch) pairs when the text is exactly "[" placeholders joined by "," "]" and every
// key is staged; none otherwise.
std::optional<std::vector<std::pair<int64_t, WidgetCanvasBatch>>> canvasOnlyBatches(
    std::string_view opsJSON, const StagedCanvasBatches& canvas);

}  // namespace bw::CanvasWords
