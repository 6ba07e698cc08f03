// Inline style properties and the sheets of style elements.
#include "WidgetSandbox/validation/NativeValidator.h"
#include "WidgetSandbox/validation/StyleWords.h"
#include "WidgetSandbox/validation/StylesheetScanner.h"

namespace bw {

namespace {

// Values above this size skip the native word check and go to the script instead.
constexpr size_t maxNativeValueBytes = 4096;
// Longer values are still answered, but they stay out of styleCache_ and are asked afresh each
// time.
constexpr size_t maxCachedValueBytes = 511;
constexpr int64_t maxCacheEntries = 4096;

// Allows up to two leading dashes, then requires a letter or underscore: "--x" and "-a1" pass,
// while "---x", "--1" and "--" fail.
bool validPropertyName(std::string_view name) {
    size_t i = 0;
    while (i < 2 && i < name.size() && name[i] == '-') ++i;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (i >= name.size() || !(letter(name[i]) || name[i] == '_')) return false;
    for (++i; i < name.size(); ++i)
        if (!letter(name[i]) && !(name[i] >= '0' && name[i] <= '9') && name[i] != '_' && name[i] != '-') return false;
    return true;
}

}  // namespace

// False means the call itself is refused. A value that fails its check or the text budget still
// returns true and is sent as an empty string. An unrendered element returns true before its name
// is looked at.
bool NativeValidator::setStyle(int64_t id, std::string_view name, std::string_view value, bool important) {
    Node* n = find(id);
    if (!n || n->kind != Kind::element) return false;
    if (!n->rendered) return true;
    if (!validPropertyName(name)) return false;
    std::string checked = styleValue(name, value);
    if (tables_.textBudget > 0 || tables_.complexTextBudget > 0) {
        const std::string slot = "style:" + std::string(name);
        if (!updateTextSlot(*n, slot, StylesheetScanner::quotedText(checked))) {
            // A refused update leaves the old entry counted, yet the op now carries an empty
            // value, so the slot must be given up too.
            dropTextSlot(*n, slot);
            checked.clear();
        }
    }
    out_.push_back(WidgetOp::makeStyle(id, std::string(name), std::move(checked), important));
    return true;
}

// Tries the native words, then the cache, then the script. A refusal by the script is cached as
// well, as an empty string.
std::string NativeValidator::styleValue(std::string_view name, std::string_view value) {
    if (value.empty()) return {};
    if (value.size() <= maxNativeValueBytes && CanvasWords::tableContains(name, StyleWords::properties())) {
        std::string normal;
        if (StyleWords::checkValue(value, normal)) return normal;
    }
    auto byName = styleCache_.find(std::string(name));
    if (byName != styleCache_.end())
        if (auto hit = byName->second.find(std::string(value)); hit != byName->second.end()) return hit->second;
    auto oracle = oracle_.lock();
    if (!oracle) return {};
    int64_t before = oracle->oracleDiagnostics();
    std::string answer = oracle->cssProp(name, value).value_or("");
    // Released before locking again, so that `still` shows whether the oracle has another owner
    // after the call.
    oracle.reset();
    auto still = oracle_.lock();
    // A call that made the script report something is asked again next time, so the report repeats.
    if (styleCacheSize_ < maxCacheEntries && value.size() <= maxCachedValueBytes && still &&
        still->oracleDiagnostics() == before) {
        styleCache_[std::string(name)][std::string(value)] = answer;
        ++styleCacheSize_;
    }
    return answer;
}

std::string NativeValidator::styleSheetText(Node& n) {
    std::string sheet;
    for (int64_t child : n.children)
        if (const Node* c = node(child); c && c->kind != Kind::element) sheet += c->data;
    auto oracle = oracle_.lock();
    // Without an oracle the sheet becomes empty instead of passing through unchecked.
    std::string answer = oracle ? oracle->cssSheet(sheet) : std::string();
    if (tables_.textBudget > 0 || tables_.complexTextBudget > 0) {
        if (!updateTextSlot(n, "sheet", StylesheetScanner::quotedText(answer))) {
            dropTextSlot(n, "sheet");
            return {};
        }
    }
    if (tables_.maxCssRules >= 1 || tables_.maxKeyframes >= 1) {
        auto counts = StylesheetScanner::scanStylesheet(answer);
        // Only the change since this node's last scan enters the totals: going from 5 rules to 3
        // adds -2.
        totals_.cssRules += counts.rules - n.cssRules;
        totals_.cssKeyframes += counts.keyframes - n.cssKeyframes;
        n.cssRules = counts.rules;
        n.cssKeyframes = counts.keyframes;
    }
    return answer;
}

}  // namespace bw
