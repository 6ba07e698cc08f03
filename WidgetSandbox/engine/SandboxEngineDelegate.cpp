/*
 * Gives the default handling of messages that an owner need not override. A binary batch is
 * decoded to JSON text and passed to engineOpsWithCanvas, which fills in staged canvas batches and
 * calls engineOps, so an owner that implements only engineOps receives binary batches as text.
 */
#include "WidgetSandbox/engine/SandboxEngineDelegate.h"

#include "WidgetSandbox/engine/SandboxEngine.h"
#include "WidgetSandbox/protocol/CanvasWords.h"

namespace bw {

void SandboxEngineDelegate::engineOpsWithCanvas(SandboxEngine& engine, const std::string& ops,
                                                const StagedCanvasBatches& canvas) {
    if (canvas.empty()) {
        engineOps(engine, ops);
        return;
    }
    engineOps(engine, CanvasWords::expandPlaceholders(ops, canvas));
}

void SandboxEngineDelegate::engineBinaryOps(SandboxEngine& engine, const BinaryOpsPayload& payload,
                                            const StagedCanvasBatches& canvas) {
    auto decoded = BinaryOps::decode(payload, engine.internTable(), nullptr);
    // A malformed batch is reported and dropped whole; none of its ops reach the owner.
    if (!decoded) {
        engineDiag(engine, "protocol-violation", "malformed binary ops batch (" + decoded.error().text() + ")");
        return;
    }
    // An overflowing batch is handed on as an empty object, not an empty array: the receiver
    // refuses it as a whole.
    std::string text = decoded->overflowed ? "{}" : BinaryOps::opsJSON(decoded->ops, canvas, true);
    engineOpsWithCanvas(engine, text, canvas);
}

void SandboxEngineDelegate::engineRequest(SandboxEngine&, const WidgetRequest&, WidgetRequestCompletion respond) {
    // Settled at once, so a script asking an owner without request support gets an answer instead
    // of waiting.
    respond.settle(WidgetRequestOutcome::unsupported());
}

void SandboxEngineDelegate::engineWallet(SandboxEngine&, const WalletCall&, WidgetRequestCompletion respond) {
    respond.settle(WidgetRequestOutcome::unsupported());
}

}  // namespace bw
