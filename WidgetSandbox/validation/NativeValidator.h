// The native model of document validation: a mirror of one widget's document that checks every
// op of a batch against the tables' limits and allow-lists, keeps the mirror and answers the clean
// ops the renderer may apply. Every batch comes from a hostile widget; nothing here fails towards
// the caller, refusals travel as diagnostics. Used on its owner's validator thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetOp.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "WidgetSandbox/validation/NativeValidatorOracle.h"
#include "WidgetSandbox/validation/NativeValidatorTables.h"

namespace bw {

class NativeValidator {
public:
    enum class Kind : uint8_t { element = 0, text = 1, comment = 2, document = 3 };
    using Resize = CanvasResize;
    using Diagnostic = std::function<void(std::string_view code, std::string_view message)>;
    using Clock = std::function<double()>;  // seconds
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    struct TextSlot {
        int64_t length = 0;  // UTF-16 units
        int64_t complex = 0;
        bool operator==(const TextSlot&) const = default;
    };
    struct CanvasSize {
        double width = 0;
        double height = 0;
        bool operator==(const CanvasSize&) const = default;
    };

    struct Node {
        int64_t id = 0;
        Kind kind = Kind::element;
        std::string tag;  // as rendered; empty for other kinds and unrendered elements
        bool svg = false;
        bool rendered = false;
        bool isStyle = false;
        bool adopted = false;
        std::optional<int64_t> parent;
        std::vector<int64_t> children;
        std::string data;
        bool attached = false;
        int64_t complex = 0;
        std::map<std::string, TextSlot, std::less<>> textSlots;
        int64_t cssRules = 0;
        int64_t cssKeyframes = 0;
        std::optional<CanvasSize> canvasSize;
        int64_t seq = 0;
    };

    // The document-wide sums the limits are checked against.
    struct Totals {
        int64_t cssRules = 0;
        int64_t cssKeyframes = 0;
        double canvasPixels = 0;
        int64_t complexText = 0;
        int64_t totalText = 0;
        bool operator==(const Totals&) const = default;
    };

    NativeValidator(NativeValidatorTables tables, std::weak_ptr<NativeValidatorOracle> oracle, Diagnostic diag);
    NativeValidator(const NativeValidator&) = delete;
    NativeValidator& operator=(const NativeValidator&) = delete;

    // One parsed JSON batch; the ops to render, possibly none.
    std::vector<WidgetOp> processOpsBatch(const JSONValue& batch);
    // Decoded binary ops with the decoder's overflow flag, the stream's op count and the staged canvases.
    std::vector<WidgetOp> processBinaryBatch(const std::vector<BinaryOp>& ops, bool overflowed, int64_t opCount,
                                             const StagedCanvasBatches& canvas);
    // A css op for every rendered style element, after a theme change.
    std::vector<WidgetOp> restyleAll();
    // Animation records filtered against their value sets and the live-animation cap.
    JSONValue validateAnimRecords(const JSONValue& batch);
    // The state of a new validator: only the document node.
    void reset();

    // The rendered tag of an element id in 2 ... 2147483647.
    std::optional<std::string> renderedTag(int64_t id) const;

    const NativeValidatorTables& tables() const { return tables_; }
    const std::optional<std::string>& stopReason() const { return stopReason_; }
    size_t nodeCount() const { return nodes_.size(); }
    const Node* node(int64_t id) const;
    const Totals& totals() const { return totals_; }
    BinaryInternTable& intern() { return intern_; }
    bool loading() const { return loading_; }
    void setLoading(bool loading) { loading_ = loading; }
    void setClock(Clock clock) { clock_ = std::move(clock); }

private:
    // Batches and the stop mechanism.
    std::vector<WidgetOp> flushOps();
    void reportRejected(std::string opText);
    bool isStopped();
    bool stopWidget(const std::string& message);
    bool checkDocumentLimits();
    bool textLimit(int64_t length);
    bool attributeLimit(int64_t length);

    // Op forms and dispatch.
    bool applyOp(const JSONObject& op);
    bool applyBinaryOp(const BinaryOp& op, const StagedCanvasBatches& canvas);
    bool setProperty(const JSONObject& op);
    bool callMethod(const JSONObject& op);

    // Elements and attributes.
    bool createElement(int64_t id, std::string_view tag, bool svg,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& attributes);
    bool setAttribute(int64_t id, std::string_view name, std::string_view value);
    bool removeAttribute(int64_t id, std::string_view name);
    std::optional<std::string> attributeName(const Node& node, std::string_view name) const;
    Attributes sanitizeAttribute(const Node& node, std::string_view name, std::string_view value);
    Attributes urlAttribute(const Node& node, const std::string& name, const std::string& lower,
                            std::string_view value);
    bool countAttribute(Node& node, const std::string& name, const std::string& value);

    // Tree edits.
    bool createCharacterNode(int64_t id, std::string_view data, bool text);
    bool setData(int64_t id, std::string_view data);
    bool insertNode(int64_t parent, int64_t id, std::optional<int64_t> before);
    bool removeNode(int64_t id);
    void detach(Node& node);
    void markStyleDirty(int64_t id);

    // Styles.
    bool setStyle(int64_t id, std::string_view name, std::string_view value, bool important);
    std::string styleValue(std::string_view name, std::string_view value);
    std::string styleSheetText(Node& node);

    // Text budgets and churn.
    bool updateTextSlot(Node& node, const std::string& slot, std::string_view text);
    void dropTextSlot(Node& node, std::string_view slot);
    bool complexBudgetAllows(int64_t growth);
    bool churnCheck(std::string_view text);
    bool takeChurnTokens(int64_t units);
    void sendChurnDiagnostic();
    std::optional<WidgetCanvasBatch> filterCanvasText(const WidgetCanvasBatch& batch);
    bool chargeCanvasText(const JSONValue& command);

    // Canvas.
    bool canvasResize(Node& node, double width, double height);
    bool canvasSizeAttribute(Node& node, std::string_view name, std::optional<std::string_view> value);
    std::optional<size_t> firstResizeOverLimit(const Node& node, const std::vector<Resize>& resizes,
                                               double& total) const;
    bool applyResizes(Node& node, const std::vector<Resize>& resizes);
    std::optional<JSONValue::Array> checkCanvasCommands(const std::string& commandsJSON);
    bool emitCanvasCommands(int64_t id, const std::string& commandsJSON);
    bool applyCanvasOp(int64_t id, const JSONValue::Array& commands);
    bool applyBinaryCanvas(int64_t id, const WidgetCanvasBatch& batch);
    std::string pixelMessage(double total) const;

    // Animations.
    std::optional<int64_t> animTarget(const JSONValue* target) const;
    void removeLiveAnim(double aid, JSONValue::Array& out);

    Node* find(int64_t id);
    void diag(std::string_view code, std::string_view message) const;

    NativeValidatorTables tables_;
    std::weak_ptr<NativeValidatorOracle> oracle_;
    Diagnostic diag_;
    BinaryInternTable intern_;
    std::unordered_map<int64_t, Node> nodes_;
    bool adoptedHTML_ = false, adoptedHead_ = false, adoptedBody_ = false;
    std::map<int64_t, int64_t> dirtyStyles_;
    int64_t dirtySeq_ = 0;
    int64_t nodeSeq_ = 0;
    std::vector<WidgetOp> out_;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> styleCache_;
    int64_t styleCacheSize_ = 0;
    std::set<double> liveAnims_;
    std::optional<std::string> stopReason_;
    Totals totals_;
    double churnTokens_ = 8192;
    std::optional<double> churnAt_;
    Clock clock_;
    bool loading_ = true;
};

}  // namespace bw
