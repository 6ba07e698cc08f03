/*
 * Measures CSS text with independent passes that share no state. The stylesheet scan works on
 * UTF-16 units and keeps a stack of open blocks plus the start of the current prelude. At an
 * opening brace not directly inside a keyframes block, the head of that prelude decides whether a
 * rule, a keyframes block or another at-rule begins. The other measures collect string contents,
 * count high units and look for two words.
 */
#include "WidgetSandbox/validation/StylesheetScanner.h"

#include <vector>

#include "WidgetSandbox/validation/NativeValidatorTables.h"
#include "WidgetSandbox/validation/core/JavaScriptSpace.h"
#include "platform/Text.h"

namespace bw::StylesheetScanner {

namespace {

enum class Block : uint8_t { rule, at, keyframes, frame };

// Position of the closing quote of the string opened at `open`, or the end.
size_t stringEnd(std::u16string_view u, size_t open) {
    char16_t quote = u[open];
    size_t c = open + 1;
    while (c < u.size() && u[c] != quote) c += u[c] == u'\\' ? 2 : 1;
    // A backslash as the last unit moves c to size + 1, so the result is clamped.
    return std::min(c, u.size());
}

}  // namespace

std::u16string preludeHead(std::u16string_view u, size_t from, size_t to) {
    while (from < to && isJavaScriptSpace(u[from])) ++from;
    // The longer keyword has 18 units, so 24 also hold the unit after it, which isKeyframesPrelude
    // needs.
    std::u16string head(u.substr(from, std::min<size_t>(24, to - from)));
    for (char16_t& c : head)
        if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
    return head;
}

bool isKeyframesPrelude(std::u16string_view head) {
    for (std::u16string_view keyword : {std::u16string_view(u"@keyframes"), std::u16string_view(u"@-webkit-keyframes")}) {
        if (head.substr(0, keyword.size()) != keyword) continue;
        if (head.size() == keyword.size()) return true;
        char16_t next = head[keyword.size()];
        bool word = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9') ||
                    next == '_';
        if (!word) return true;
    }
    return false;
}

// Traced on "@keyframes a{from{}to{}}b{}": the first brace counts a keyframes block, the next two
// open frames, which are not counted, and b counts one rule, giving rules 1 and keyframes 1.
Counts scanStylesheet(std::string_view css) {
    std::u16string units = toUTF16(css);
    std::u16string_view u(units);
    Counts counts;
    std::vector<Block> stack;
    size_t d = 0;
    // A string or comment leaves c on its last unit, so the step past it never skips the next
    // unit unseen (which would let a brace slip by uncounted).
    for (size_t c = 0; c < u.size(); ++c) {
        char16_t x = u[c];
        if (x == u'\\') {
            ++c;
        } else if (x == u'"' || x == u'\'') {
            c = stringEnd(u, c);
        } else if (x == u'/' && c + 1 < u.size() && u[c + 1] == u'*') {
            size_t close = u.find(u"*/", c + 2);
            // An unclosed comment swallows the rest of the text, so the counts so far are final.
            if (close == std::u16string_view::npos) break;
            c = close + 1;
        } else if (x == u'{') {
            if (stack.empty() || stack.back() != Block::keyframes) {
                std::u16string head = preludeHead(u, d, c);
                if (isKeyframesPrelude(head)) {
                    ++counts.keyframes;
                    stack.push_back(Block::keyframes);
                } else if (!head.empty() && head[0] == u'@') {
                    stack.push_back(Block::at);
                } else {
                    ++counts.rules;
                    stack.push_back(Block::rule);
                }
            } else {
                stack.push_back(Block::frame);
            }
            d = c + 1;
        } else if (x == u'}') {
            // A stray closing brace is ignored, but still starts a new prelude.
            if (!stack.empty()) stack.pop_back();
            d = c + 1;
        } else if (x == u';') {
            d = c + 1;
        }
    }
    return counts;
}

// A backslash inside a string is dropped and the next unit kept as it stands, so an escaped quote
// does not close the string: a"b\"c"d'e' gives b"ce.
std::string quotedText(std::string_view css) {
    std::u16string units = toUTF16(css);
    std::u16string out;
    char16_t quote = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t x = units[i];
        if (!quote) {
            if (x == u'\\') ++i;
            else if (x == u'"' || x == u'\'') quote = x;
        } else if (x == quote) {
            quote = 0;
        } else if (x == u'\\') {
            out.push_back(i + 1 < units.size() ? units[++i] : x);
        } else {
            out.push_back(x);
        }
    }
    return fromUTF16(out);
}

// The letter a, a Hebrew alef (U+05D0) and an emoji give 0 + 1 + 2 = 3.
int64_t complexUnitCount(std::string_view text) {
    int64_t count = 0;
    for (char16_t u : toUTF16(text))
        if (u > 0x058F) ++count;
    return count;
}

bool mentionsSrcOrHref(std::string_view text) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    for (size_t i = 0; i + 3 <= text.size(); ++i) {
        if (lower(text[i]) == 's' && lower(text[i + 1]) == 'r' && lower(text[i + 2]) == 'c') return true;
        // This word is one byte longer than the loop's bound allows for, so it needs its own
        // length test.
        if (i + 4 <= text.size() && lower(text[i]) == 'h' && lower(text[i + 1]) == 'r' && lower(text[i + 2]) == 'e' &&
            lower(text[i + 3]) == 'f')
            return true;
    }
    return false;
}

}  // namespace bw::StylesheetScanner
