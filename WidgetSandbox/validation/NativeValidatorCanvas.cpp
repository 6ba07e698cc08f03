// Canvas commands and the document's pixel budget. Canvases are sized by their width and height
// attributes and by resize commands; every resize is counted before the renderer may apply it.
#include <cmath>

#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/validation/NativeValidator.h"

namespace bw {

namespace {

// Keeps a canvas node's size and the document's sum of canvas areas in step with what the renderer
// is asked to draw. Size attributes go straight to canvasResize, while command batches, JSON or
// binary, first have their resizes projected against the pixel limit, are then filtered and queued
// in out_, and last have the resizes applied to the mirror. That order matters: a batch refused
// before it is queued leaves canvasSize and totals_.canvasPixels as they were. A projected overrun
// stops the widget, and nothing of that batch is queued.
constexpr double defaultWidth = 300;
constexpr double defaultHeight = 150;

// A node without a size counts as 0, so its first resize adds the whole new area to the total.
double area(const NativeValidator::Node& n) {
    return n.canvasSize ? n.canvasSize->width * n.canvasSize->height : 0;
}

// An HTML non-negative integer; none for anything the default stands in for.
std::optional<double> canvasDimension(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    size_t i = 0;
    while (i < v.size() && (v[i] == '\t' || v[i] == '\n' || v[i] == '\f' || v[i] == '\r' || v[i] == ' ')) ++i;
    if (i < v.size() && v[i] == '+') ++i;
    size_t digits = i;
    int64_t number = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        number = number * 10 + (v[i] - '0');
        // Tested after each digit, so number reaches at most 21474836479 before the return and
        // cannot overflow int64_t.
        if (number > 2147483647) return std::nullopt;
        ++i;
    }
    // Reading stops at the first non-digit and ignores the rest: "12px" gives 12, while "", "+"
    // and "-5" have no digit at this point and give none.
    if (i == digits) return std::nullopt;
    return static_cast<double>(number);
}

// A command headed "r" that the resize reading does not count would resize the canvas unaccounted.
bool hasUnrecognisedResize(const JSONValue::Array& commands) {
    size_t headed = 0;
    for (const JSONValue& c : commands)
        if (const auto* parts = c.asArray(); parts && !parts->empty() && (*parts)[0].asString() &&
                                              *(*parts)[0].asString() == "r")
            ++headed;
    // Both counts must agree. A command headed "r" that canvasResizes leaves out makes headed the
    // larger one, and the callers then refuse the whole batch.
    return headed != ValidatorReaders::canvasResizes(commands).size();
}

// Takes the commands before index count, which must not exceed the array's size; the command at
// count itself is left out.
JSONValue::Array prefix(const JSONValue::Array& commands, size_t count) {
    return JSONValue::Array(commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

bool NativeValidator::canvasResize(Node& n, double width, double height) {
    // The node's old area comes out before the new one goes in: with a total of 100000, changing
    // 300 by 150 to 200 by 100 gives 100000 - 45000 + 20000 = 75000.
    double total = totals_.canvasPixels - area(n) + width * height;
    // Written as a negated comparison so that a NaN total also stops the widget. A limit below 1
    // turns the check off. Nothing is stored before this return, so a refused resize leaves the
    // node and the total unchanged.
    if (tables_.maxCanvasPixels >= 1 && !(total <= static_cast<double>(tables_.maxCanvasPixels)))
        return stopWidget(pixelMessage(total));
    n.canvasSize = CanvasSize{width, height};
    totals_.canvasPixels = total;
    return true;
}

bool NativeValidator::canvasSizeAttribute(Node& n, std::string_view name, std::optional<std::string_view> value) {
    if (n.svg || n.tag != "canvas") return true;
    const bool width = ValidatorReaders::equalsIgnoringASCIICase(name, "width");
    if (!width && !ValidatorReaders::equalsIgnoringASCIICase(name, "height")) return true;
    // A removed or unreadable value resets just its own side: a 500 by 400 canvas that loses its
    // width becomes 300 by 400.
    double dimension = canvasDimension(value).value_or(width ? defaultWidth : defaultHeight);
    CanvasSize size = n.canvasSize.value_or(CanvasSize{defaultWidth, defaultHeight});
    return width ? canvasResize(n, dimension, size.height) : canvasResize(n, size.width, dimension);
}

std::optional<size_t> NativeValidator::firstResizeOverLimit(const Node& n, const std::vector<Resize>& resizes,
                                                            double& total) const {
    if (tables_.maxCanvasPixels <= 0) return std::nullopt;
    // Resizes of one canvas replace each other, so each is measured against the other canvases
    // alone. With 50000 pixels elsewhere and a limit of 100000, 200 by 200 gives 90000 and passes,
    // then 300 by 200 gives 110000 and its index is returned, with that sum left in total for the
    // message.
    double others = totals_.canvasPixels - area(n);
    for (size_t k = 0; k < resizes.size(); ++k) {
        total = others + std::trunc(resizes[k].width) * std::trunc(resizes[k].height);
        if (total > static_cast<double>(tables_.maxCanvasPixels)) return k;
    }
    return std::nullopt;
}

bool NativeValidator::applyResizes(Node& n, const std::vector<Resize>& resizes) {
    // Truncates as firstResizeOverLimit does, so the stored sizes match the projected ones; the
    // last resize is the one that stays.
    for (const Resize& r : resizes)
        if (!canvasResize(n, std::trunc(r.width), std::trunc(r.height))) return false;
    return true;
}

std::optional<JSONValue::Array> NativeValidator::checkCanvasCommands(const std::string& commandsJSON) {
    auto oracle = oracle_.lock();
    if (!oracle) {
        // No value means the widget is stopped and the caller must give up; an empty array means
        // that no command survived and the caller may go on.
        if (isStopped()) return std::nullopt;
        return JSONValue::Array();
    }
    std::string answer = oracle->canvasCmds(commandsJSON);
    // The strong reference is given up as soon as the answer is in, so the rest of this method
    // does not keep the oracle alive.
    oracle.reset();
    if (isStopped()) return std::nullopt;
    if (answer.empty() || answer == "[]") return JSONValue::Array();
    auto parsed = JSONValue::parse(answer);
    if (!parsed || !parsed->asArray()) return JSONValue::Array();
    JSONValue::Array kept;
    // Commands are charged one by one in drawing order; a refused one is left out and those after
    // it are still tried.
    for (JSONValue& command : *parsed->asArray())
        if (chargeCanvasText(command)) kept.push_back(std::move(command));
    return kept;
}

bool NativeValidator::emitCanvasCommands(int64_t id, const std::string& commandsJSON) {
    auto commands = checkCanvasCommands(commandsJSON);
    if (!commands) return false;
    // Success without an op: the caller still goes on to count the batch's resizes.
    if (commands->empty()) return true;
    JSONObject record;
    record.setValue(JSONValue::string("canvas"), "op");
    record.setValue(JSONValue::number(double(id)), "id");
    record.setValue(JSONValue::array(std::move(*commands)), "cmds");
    out_.push_back(WidgetOp::read(record));
    return true;
}

bool NativeValidator::applyCanvasOp(int64_t id, const JSONValue::Array& commands) {
    Node* n = find(id);
    if (!n || n->kind != Kind::element || n->tag != "canvas") return false;
    if (hasUnrecognisedResize(commands)) return false;
    auto resizes = ValidatorReaders::canvasResizes(commands);
    double total = 0;
    if (auto over = firstResizeOverLimit(*n, resizes, total)) {
        // With the offending resize at index 3, commands 0 to 2 are checked and the answer is
        // discarded; at index 0 there is nothing to check first.
        size_t position = static_cast<size_t>(resizes[*over].index);
        // The commands before it still pass the script, which may stop the widget itself.
        if (position >= 1 && !checkCanvasCommands(JSONValue::array(prefix(commands, position)).jsonText()))
            return false;
        return stopWidget(pixelMessage(total));
    }
    if (!emitCanvasCommands(id, JSONValue::array(commands).jsonText())) return false;
    return applyResizes(*n, resizes);
}

bool NativeValidator::applyBinaryCanvas(int64_t id, const WidgetCanvasBatch& batch) {
    if (id < 2 || id > 2147483647) return false;
    auto [count, malformed] = CanvasWords::commandCount(batch);
    if (malformed) return false;
    // Tested before the node is looked up, so an oversized send stops the widget even if the id
    // names no canvas.
    if (count > tables_.maxCanvasCommands)
        return stopWidget("Canvas limit exceeded: " + std::to_string(count) + " commands in one send (max " +
                          std::to_string(tables_.maxCanvasCommands) + ")");
    Node* n = find(id);
    if (!n || n->kind != Kind::element || n->tag != "canvas") return false;
    auto resizes = CanvasWords::canvasSizes(batch.words());
    double total = 0;
    if (auto over = firstResizeOverLimit(*n, resizes, total)) {
        // Here offset counts words, not commands; the words in front of it form the batch that is
        // checked first.
        auto offset = static_cast<size_t>(resizes[*over].offset);
        if (offset >= 1) {
            WidgetCanvasBatch before(std::vector<double>(batch.words().begin(), batch.words().begin() + offset),
                                     batch.strings());
            auto json = before.json(&CanvasWords::appendNumberText);
            if (json && !checkCanvasCommands(*json)) return false;
        }
        return stopWidget(pixelMessage(total));
    }
    // Batches that pass the word check are filtered natively and stay binary; the others are
    // turned into JSON and take the oracle's route below.
    if (CanvasWords::check(batch)) {
        if (auto filtered = filterCanvasText(batch)) out_.push_back(WidgetOp::makeCanvas(id, std::move(*filtered)));
        return applyResizes(*n, resizes);
    }
    auto json = batch.json(&CanvasWords::appendNumberText);
    if (!json) return false;
    // The script sees these commands as JSON; resizes it could keep must all have been counted.
    if (auto parsed = JSONValue::parse(*json); !parsed || !parsed->asArray() || hasUnrecognisedResize(*parsed->asArray()))
        return false;
    if (!emitCanvasCommands(id, *json)) return false;
    return applyResizes(*n, resizes);
}

}  // namespace bw
