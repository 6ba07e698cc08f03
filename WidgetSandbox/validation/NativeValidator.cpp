/*
 * Checks batches of widget ops against a tree of nodes kept here and returns the ops to pass on.
 * JSON and binary batches take the same path: check the op count, apply the ops one by one, then
 * let flushOps() add the text of changed stylesheets and check the limits of the whole document. A
 * rejected op is reported and skipped, while a stop ends everything. Once stopReason_ is set, both
 * batch methods return nothing until reset().
 */
#include "WidgetSandbox/validation/NativeValidator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "WidgetSandbox/runtime/json/Clipped.h"
#include "WidgetSandbox/runtime/json/NumberText.h"

namespace bw {

NativeValidator::NativeValidator(NativeValidatorTables tables, std::weak_ptr<NativeValidatorOracle> oracle,
                                 Diagnostic diag)
    : tables_(std::move(tables)), oracle_(std::move(oracle)), diag_(std::move(diag)) {
    // Creates the document node, which has to exist before the first batch.
    reset();
}

// Returns to an empty document and also lifts an earlier stop. The tables, the oracle and the
// diagnostic callback are kept, but the clock goes back to system time in seconds since the epoch.
void NativeValidator::reset() {
    intern_ = BinaryInternTable();
    nodes_.clear();
    Node document;
    // Id 1 belongs to the document itself. The depth check starts from it, and renderedTag()
    // accepts ids from 2 upwards.
    document.id = 1;
    document.kind = Kind::document;
    document.seq = 1;
    nodes_.emplace(1, std::move(document));
    adoptedHTML_ = adoptedHead_ = adoptedBody_ = false;
    dirtyStyles_.clear();
    dirtySeq_ = 0;
    nodeSeq_ = 1;
    out_.clear();
    styleCache_.clear();
    styleCacheSize_ = 0;
    liveAnims_.clear();
    stopReason_.reset();
    totals_ = Totals();
    churnTokens_ = 8192;
    churnAt_.reset();
    clock_ = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    loading_ = true;
}

const NativeValidator::Node* NativeValidator::node(int64_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

NativeValidator::Node* NativeValidator::find(int64_t id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

void NativeValidator::diag(std::string_view code, std::string_view message) const {
    if (diag_) diag_(code, message);
}

std::optional<std::string> NativeValidator::renderedTag(int64_t id) const {
    if (id < 2 || id > 2147483647) return std::nullopt;
    const Node* n = node(id);
    if (!n || n->kind != Kind::element || !n->rendered) return std::nullopt;
    return n->tag;
}

std::vector<WidgetOp> NativeValidator::processOpsBatch(const JSONValue& batch) {
    out_.clear();
    if (stopReason_) return {};
    const JSONValue::Array* ops = batch.asArray();
    // Too many ops stop the widget only when the tables ask for it. Otherwise the whole batch is
    // dropped with a diagnostic and the next one is still accepted. Input that is not an array
    // never stops the widget.
    if (ops && static_cast<int64_t>(ops->size()) > tables_.maxOps && tables_.stop) {
        stopWidget("Ops limit exceeded: " + std::to_string(ops->size()) + " operations in one batch (max " +
                   std::to_string(tables_.maxOps) + ")");
        return {};
    }
    if (!ops || static_cast<int64_t>(ops->size()) > tables_.maxOps) {
        diag("protocol-violation", "ops batch is not an array or too large");
        return {};
    }
    for (const JSONValue& op : *ops) {
        bool applied = op.asObject() && applyOp(*op.asObject());
        // Checked before reporting, because the op that caused the stop has already been reported
        // by stopWidget().
        if (stopReason_) break;
        if (!applied) reportRejected(op.jsonText());
    }
    return flushOps();
}

std::vector<WidgetOp> NativeValidator::processBinaryBatch(const std::vector<BinaryOp>& ops, bool overflowed,
                                                          int64_t opCount, const StagedCanvasBatches& canvas) {
    out_.clear();
    if (stopReason_) return {};
    // The count comes separately from the list and is tested before `overflowed`, so a batch with
    // both problems can still stop the widget.
    if (opCount > tables_.maxOps) {
        if (tables_.stop)
            stopWidget("Ops limit exceeded: " + std::to_string(opCount) + " operations in one batch (max " +
                       std::to_string(tables_.maxOps) + ")");
        else
            diag("protocol-violation", "ops batch is not an array or too large");
        return {};
    }
    if (overflowed) {
        diag("protocol-violation", "ops batch is not an array or too large");
        return {};
    }
    for (const BinaryOp& op : ops) {
        bool applied = applyBinaryOp(op, canvas);
        if (stopReason_) break;
        if (!applied) reportRejected(BinaryOps::writeOp(op, canvas, false));
    }
    return flushOps();
}

void NativeValidator::reportRejected(std::string opText) {
    diag("protocol-violation", "rejected op " + clipped(opText, 160));
}

// Ends a batch and hands over out_. Each changed stylesheet is written once, however many ops
// touched it, and comes after the ops already in out_. If the widget stops at any point here, the
// whole result is dropped, including ops that were accepted.
std::vector<WidgetOp> NativeValidator::flushOps() {
    if (!dirtyStyles_.empty()) {
        // The order number comes first in the pair, so sorting follows it and not the node id.
        std::vector<std::pair<int64_t, int64_t>> order;  // (order number, id)
        for (const auto& [id, seq] : dirtyStyles_) order.emplace_back(seq, id);
        std::sort(order.begin(), order.end());
        for (const auto& [seq, id] : order) {
            if (stopReason_) break;
            // A style node that no longer exists by the end of the batch is skipped.
            if (Node* n = find(id)) out_.push_back(WidgetOp::makeCss(id, styleSheetText(*n)));
        }
        dirtyStyles_.clear();
    }
    if (!stopReason_) checkDocumentLimits();
    std::vector<WidgetOp> result = std::move(out_);
    out_.clear();
    if (stopReason_) return {};
    return result;
}

// Also takes over a stop from the oracle and stores it, so later batches are refused as well. An
// oracle that has been destroyed counts as no stop.
bool NativeValidator::isStopped() {
    if (stopReason_) return true;
    if (auto oracle = oracle_.lock()) {
        if (auto stop = oracle->scriptStop()) {
            stopReason_ = *stop;
            return true;
        }
    }
    return false;
}

// Always returns false, so a failed check can return this call directly. Only the first message is
// kept and reported; with tables_.stop off nothing is recorded.
bool NativeValidator::stopWidget(const std::string& message) {
    if (tables_.stop && !stopReason_) {
        stopReason_ = message;
        diag("limit", message);
    }
    return false;
}

bool NativeValidator::textLimit(int64_t length) {
    return stopWidget("Text limit exceeded: a text value of " + std::to_string(length) + " characters (max " +
                      std::to_string(tables_.maxText) + ")");
}

bool NativeValidator::attributeLimit(int64_t length) {
    return stopWidget("Attribute limit exceeded: a value of " + std::to_string(length) + " characters (max " +
                      std::to_string(tables_.maxAttr) + ")");
}

// A limit of 0 turns its check off. The checks run in order and the first one exceeded ends the
// method.
bool NativeValidator::checkDocumentLimits() {
    // The document node is not counted. Nodes not attached to the tree are, though the depth walk
    // below does not reach them.
    auto count = static_cast<int64_t>(nodes_.size()) - 1;
    if (tables_.maxDocumentNodes > 0 && count > tables_.maxDocumentNodes)
        return stopWidget("Node limit exceeded: " + std::to_string(count) + " nodes in the document (max " +
                          std::to_string(tables_.maxDocumentNodes) + ")");
    if (tables_.maxNestingDepth > 0) {
        // Iterative: a widget can build a chain as deep as its node limit.
        int64_t depth = 0;
        // Pairs of node id and level. The document is level 0, so a chain of html, body and p
        // below it gives a depth of 3.
        std::vector<std::pair<int64_t, int64_t>> stack{{1, 0}};
        while (!stack.empty()) {
            auto [id, level] = stack.back();
            stack.pop_back();
            depth = std::max(depth, level);
            if (const Node* n = node(id))
                for (int64_t child : n->children)
                    if (nodes_.count(child)) stack.emplace_back(child, level + 1);
        }
        if (depth > tables_.maxNestingDepth)
            return stopWidget("Nesting depth limit exceeded: " + std::to_string(depth) + " levels (max " +
                              std::to_string(tables_.maxNestingDepth) + ")");
    }
    if (tables_.textBudget > 0 && totals_.totalText > tables_.textBudget)
        return stopWidget("Text limit exceeded: the document's text is over " + std::to_string(tables_.textBudget) +
                          " characters");
    if (tables_.maxCssRules > 0 && totals_.cssRules > tables_.maxCssRules)
        return stopWidget("CSS limit exceeded: " + std::to_string(totals_.cssRules) +
                          " rules in the document's stylesheets (max " + std::to_string(tables_.maxCssRules) + ")");
    if (tables_.maxKeyframes > 0 && totals_.cssKeyframes > tables_.maxKeyframes)
        return stopWidget("CSS limit exceeded: " + std::to_string(totals_.cssKeyframes) +
                          " @keyframes in the document's stylesheets (max " + std::to_string(tables_.maxKeyframes) +
                          ")");
    return true;
}

// Writes every rendered stylesheet anew, not just the changed ones, in order number. The cache is
// emptied first so that no text from before the call is reused.
std::vector<WidgetOp> NativeValidator::restyleAll() {
    std::vector<Node*> styles;
    for (auto& [id, n] : nodes_)
        if (n.kind == Kind::element && n.rendered && n.isStyle) styles.push_back(&n);
    std::sort(styles.begin(), styles.end(), [](const Node* a, const Node* b) { return a->seq < b->seq; });
    styleCache_.clear();
    styleCacheSize_ = 0;
    std::vector<WidgetOp> ops;
    for (Node* n : styles) ops.push_back(WidgetOp::makeCss(n->id, styleSheetText(*n)));
    if (!checkDocumentLimits()) return {};
    return ops;
}

// The total is a double and may be NaN or infinite, so those cases are spelled out before
// numberText() is used for finite values.
std::string NativeValidator::pixelMessage(double total) const {
    std::string text = std::isnan(total) ? "NaN"
                       : std::isinf(total) ? (total > 0 ? "Infinity" : "-Infinity")
                                           : CanvasWords::numberText(total);
    return "Canvas limit exceeded: canvases of " + text + " pixels together (max " +
           std::to_string(tables_.maxCanvasPixels) + ")";
}

}  // namespace bw
