// Text budgets: the document's text, its complex-script text and the rate at which complex text
// changes (a token bucket of 8192 units refilled at 1024 units per second).
#include <algorithm>

#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/validation/NativeValidator.h"
#include "WidgetSandbox/validation/StylesheetScanner.h"
#include "WidgetSandbox/validation/core/ComplexText.h"
#include "platform/Text.h"

namespace bw {

namespace {

constexpr double bucketSize = 8192;
constexpr double refillPerSecond = 1024;

}  // namespace

// Replaces what one named slot of a node contributes to the document totals. On refusal the old
// entry and totals stay as they were, so a caller that then sends empty text must also call
// dropTextSlot.
bool NativeValidator::updateTextSlot(Node& n, const std::string& slot, std::string_view text) {
    if (tables_.textBudget <= 0 && tables_.complexTextBudget <= 0) return true;
    auto length = static_cast<int64_t>(utf16Length(text));
    if (length > tables_.maxText) return textLimit(length);
    TextSlot old;
    if (auto it = n.textSlots.find(slot); it != n.textSlots.end()) old = it->second;
    int64_t complex = StylesheetScanner::complexUnitCount(text);
    int64_t growth = complex - old.complex;
    // The budget is tested first, so a text it refuses spends no churn tokens. Growth is relative
    // to the old slot: from 30 complex units to 50 asks for 20.
    if (!complexBudgetAllows(growth) || !churnCheck(text)) return false;
    totals_.totalText += length - old.length;
    totals_.complexText += growth;
    if (length == 0) n.textSlots.erase(slot);
    else n.textSlots[slot] = {length, complex};
    return true;
}

void NativeValidator::dropTextSlot(Node& n, std::string_view slot) {
    auto it = n.textSlots.find(slot);
    if (it == n.textSlots.end()) return;
    totals_.totalText -= it->second.length;
    totals_.complexText -= it->second.complex;
    n.textSlots.erase(it);
}

// Shrinking or unchanged text passes even when the total is already over the budget, and a budget
// of zero or less sets no limit.
bool NativeValidator::complexBudgetAllows(int64_t growth) {
    if (growth <= 0 || tables_.complexTextBudget <= 0 || totals_.complexText + growth <= tables_.complexTextBudget)
        return true;
    diag("text-budget", "document complex-script text over " + std::to_string(tables_.complexTextBudget) + " units");
    return false;
}

void NativeValidator::sendChurnDiagnostic() { diag("text-churn", "text changes over 1024 units per second"); }

// Charges the whole new text rather than its growth, so rewriting the same complex text costs
// tokens every time.
bool NativeValidator::churnCheck(std::string_view text) {
    if (tables_.textBudget <= 0 || !isComplexText(text)) return true;
    if (takeChurnTokens(complexTextUnits(text))) return true;
    sendChurnDiagnostic();
    return false;
}

// Loading is free and leaves the clock untouched. A refused request spends nothing but still banks
// the refill.
bool NativeValidator::takeChurnTokens(int64_t units) {
    if (loading_) return true;
    double now = clock_();
    // A clock that steps back adds nothing, and idle time cannot fill the bucket past 8192. With
    // 192 tokens left, half a second adds 512 and gives 704.
    if (churnAt_) churnTokens_ = std::min(bucketSize, churnTokens_ + std::max(now - *churnAt_, 0.0) * refillPerSecond);
    churnAt_ = now;
    if (churnTokens_ < static_cast<double>(units)) return false;
    churnTokens_ -= static_cast<double>(units);
    return true;
}

// Removes only the texts that find no tokens and keeps the rest of the batch. None means that
// nothing was left to draw.
std::optional<WidgetCanvasBatch> NativeValidator::filterCanvasText(const WidgetCanvasBatch& batch) {
    if (tables_.textBudget <= 0) return batch;
    std::vector<WidgetCanvasBatch::WordRange> cut;
    for (const auto& entry : CanvasWords::complexTexts(batch)) {
        if (takeChurnTokens(entry.units)) continue;
        sendChurnDiagnostic();
        cut.push_back(entry.words);
    }
    if (cut.empty()) return batch;
    std::vector<double> words;
    const auto& all = batch.words();
    size_t next = 0;
    for (const auto& range : cut) {
        // Copies the words between the previous cut and this one: cutting 3 to 6 out of 10 words
        // keeps 0 to 3 here and 6 to 10 after the loop. Taking the minimum makes an overlapping
        // range copy nothing instead of running backwards.
        words.insert(words.end(), all.begin() + std::min(next, range.lower), all.begin() + range.lower);
        next = std::max(next, range.upper);
    }
    if (next < all.size()) words.insert(words.end(), all.begin() + next, all.end());
    if (words.empty()) return std::nullopt;
    return WidgetCanvasBatch(std::move(words), batch.strings());
}

// False only when a complex fillText or strokeText finds no tokens. Commands of another shape
// return true uncharged, since their form is not judged here.
bool NativeValidator::chargeCanvasText(const JSONValue& command) {
    if (tables_.textBudget < 1) return true;
    const auto* parts = command.asArray();
    if (!parts || parts->size() < 3) return true;
    const auto* head = (*parts)[0].asString();
    const auto* method = (*parts)[1].asString();
    const auto* text = (*parts)[2].asString();
    if (!head || *head != "c" || !method || (*method != "fillText" && *method != "strokeText") || !text) return true;
    if (!isComplexText(*text) || takeChurnTokens(complexTextUnits(*text))) return true;
    sendChurnDiagnostic();
    return false;
}

}  // namespace bw
