// Op batches on their way to the renderer: JSON and binary ops, the typed canvas path and icons.
#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/validation/RenderGuards.h"
#include "WidgetSandbox/validation/TrustedValidator.h"
#include "WidgetSandbox/validation/TrustedValidatorCalls.h"

namespace bw {

// The text is handed to restore without a move because it is also the fallback: when restore
// answers nothing, the caller gets the batch back unchanged. Each call starts a fresh
// RestoreBudget, and reportRestoreOverflow reads it once the attempt is over, whether or not it
// succeeded.
std::string TrustedValidator::restoreIcons(std::string text) const {
    if (!icons_ || icons_->imageCount() == 0) return text;
    IconExpander::RestoreBudget budget;
    auto restored = icons_->restore(text, budget);
    icons_->reportRestoreOverflow(budget);
    return restored ? *std::move(restored) : text;
}

// Keeps the form of the batch: JSON goes through the string overload and its budget, while records
// are restored as records without a detour through text.
TrustedValidator::RenderBatch TrustedValidator::restoreIcons(RenderBatch batch) const {
    if (!icons_) return batch;
    switch (batch.kind) {
        case RenderBatch::Kind::empty:
            return batch;
        case RenderBatch::Kind::json:
            return RenderBatch::text(restoreIcons(std::move(batch.json)));
        case RenderBatch::Kind::ops:
            return RenderBatch::records(icons_->restore(std::move(batch.ops)));
    }
    return batch;
}

// All or nothing: one element that is not an object, or text that is not an array, sends the whole
// batch on as text, so the renderer never gets half of it as records. An empty array becomes none
// instead of an empty record list.
TrustedValidator::RenderBatch TrustedValidator::typedBatch(const std::string& text) {
    auto parsed = JSONValue::parse(text);
    const JSONValue::Array* array = parsed ? parsed->asArray() : nullptr;
    if (!array) return RenderBatch::text(text);
    std::vector<WidgetOp> ops;
    ops.reserve(array->size());
    for (const JSONValue& element : *array) {
        const JSONObject* object = element.asObject();
        if (!object) return RenderBatch::text(text);
        ops.push_back(WidgetOp::read(*object));
    }
    if (ops.empty()) return RenderBatch::none();
    return RenderBatch::records(std::move(ops));
}

// Answers "[]" for every outcome with nothing to render: unparsable input, an empty native result,
// or an empty or failed script call. renderOnThread compares against exactly that text.
std::string TrustedValidator::processOpsOnThread(std::string text) {
    if (icons_) {
        // The icon batch has to be opened before expandText works on it; binaryOnThread keeps the
        // same order ahead of its decode.
        icons_->startBatch();
        text = icons_->expandText(std::move(text));
    }
    if (native_) {
        auto parsed = JSONValue::parse(text);
        if (!parsed) {
            diag("protocol-violation", "ops batch is not valid JSON");
            return "[]";
        }
        auto ops = native_->processOpsBatch(*parsed);
        if (ops.empty()) return "[]";
        return restoreIcons(WidgetOp::json(ops));
    }
    std::string answer = callOnThread("__v_processOps", {text});
    if (answer.empty()) return "[]";
    return restoreIcons(std::move(answer));
}

// waited goes outside and metered inside because metered reads the CPU clock of the thread it runs
// on, which has to be the validator's, not the caller's.
std::string TrustedValidator::processOps(std::string_view ops) {
    return waited<std::string>([this, ops] { return metered<std::string>([&] { return processOpsOnThread(std::string(ops)); }); },
                               "[]");
}

// The count is taken in the same visit to the thread as the batch, so no other operation can slip
// in between and make the two disagree.
TrustedValidator::Counted TrustedValidator::processOpsCounted(std::string_view ops) {
    return waited<Counted>(
        [this, ops] {
            return metered<Counted>([&] {
                std::string validated = processOpsOnThread(std::string(ops));
                return Counted{std::move(validated), nodeCountOnThread()};
            });
        },
        Counted{"[]", 0});
}

// The script decides whether the id is a canvas, even when the native model is present. The glue
// turns its answer into 1 or 0, so a failed call, a missing number or any value other than 1
// refuses.
bool TrustedValidator::canvasBatchAllowed(int64_t id, const WidgetCanvasBatch& batch) {
    if (!js_) return false;
    auto answer = callDirect("__v_isCanvas", {std::to_string(id)});
    if (!answer || answer.value().number() != std::optional<double>(1.0)) return false;
    // Under every policy: a resize must meet the pixel budget and complex text the churn filter.
    return RenderGuards::typedCanvasBatchAllowed(batch);
}

// Runs from the cheapest refusal to the dearest work: no script or a recorded stop ends it at
// once, then the typed canvas path is tried, and only then are placeholders expanded and validated
// as ops text.
TrustedValidator::RenderBatch TrustedValidator::renderOnThread(std::string_view ops, const StagedCanvasBatches& canvas,
                                                               bool typed) {
    if (!js_) return RenderBatch::none();
    if (native_ && native_->stopReason()) return RenderBatch::none();
    if (scriptStop_) return RenderBatch::none();
    if (typed && !canvas.empty()) {
        // Answers only when the batch can be taken as canvas batches alone; otherwise control
        // drops to the general path below.
        if (auto pairs = CanvasWords::canvasOnlyBatches(ops, canvas)) {
            bool allowed = true;
            for (const auto& [id, batch] : *pairs) {
                // Every pair is checked before one is moved or counted. A single refusal abandons
                // the shortcut, not the batch: ops and canvas are still untouched, so the general
                // path can validate them in full.
                if (!canvasBatchAllowed(id, batch)) {
                    allowed = false;
                    break;
                }
            }
            if (allowed) {
                ++nativeCanvasBatches_;
                std::vector<WidgetOp> records;
                records.reserve(pairs->size());
                for (auto& [id, batch] : *pairs) records.push_back(WidgetOp::makeCanvas(id, std::move(batch)));
                if (records.empty()) return RenderBatch::none();
                return RenderBatch::records(std::move(records));
            }
        }
    }
    // Checked before expandPlaceholders runs, so an oversized batch is refused without first
    // building its text.
    if (!canvas.empty() && !CanvasWords::expansionFits(ops, canvas)) {
        diag("limit", "canvas: the batch would expand to more than " + std::to_string(CanvasWords::maxExpandedBytes) +
                          " bytes of ops; refused");
        return RenderBatch::none();
    }
    std::string text = canvas.empty() ? std::string(ops) : CanvasWords::expandPlaceholders(ops, canvas);
    std::string validated = processOpsOnThread(std::move(text));
    if (validated == "[]") return RenderBatch::none();
    if (typed) return typedBatch(validated);
    return RenderBatch::text(std::move(validated));
}

TrustedValidator::RenderBatch TrustedValidator::processOpsForRenderer(std::string_view ops,
                                                                      const StagedCanvasBatches& canvas, bool typed) {
    return waited<RenderBatch>(
        [&, this] { return metered<RenderBatch>([&] { return renderOnThread(ops, canvas, typed); }); },
        RenderBatch::none());
}

// Binary ops exist only for the native model, since decoding needs its intern table and
// processBinaryBatch its state. There is no script fallback, so without the model the batch is
// reported and dropped.
TrustedValidator::RenderBatch TrustedValidator::binaryOnThread(const BinaryOpsPayload& payload,
                                                               const StagedCanvasBatches& canvas, bool typed) {
    if (!native_) {
        diag("protocol-violation", "binary ops without the native model");
        return RenderBatch::none();
    }
    if (icons_) icons_->startBatch();
    auto decoded = BinaryOps::decode(payload, native_->intern(), icons_.get());
    if (!decoded) {
        diag("protocol-violation", "malformed binary ops batch (" + decoded.error().text() + ")");
        return RenderBatch::none();
    }
    const auto& result = decoded.value();
    // The decoder's overflow flag and count travel with the ops, and canvas batches are passed as
    // staged, with no placeholder expansion on this path.
    auto ops = native_->processBinaryBatch(result.ops, result.overflowed, result.count, canvas);
    if (ops.empty()) return RenderBatch::none();
    RenderBatch batch = typed ? RenderBatch::records(std::move(ops)) : RenderBatch::text(WidgetOp::json(ops));
    return restoreIcons(std::move(batch));
}

TrustedValidator::RenderBatch TrustedValidator::processBinary(const BinaryOpsPayload& payload,
                                                              const StagedCanvasBatches& canvas, bool typed) {
    return waited<RenderBatch>(
        [&, this] { return metered<RenderBatch>([&] { return binaryOnThread(payload, canvas, typed); }); },
        RenderBatch::none());
}

}  // namespace bw
