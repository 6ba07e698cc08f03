/*
 * Decides by a single reading whether animation names, property names and easing texts have an
 * accepted form. The name checks look at bytes directly. isEasing tries the keywords first, then
 * converts the text to UTF-16 and matches a function's opening with a Cursor. The function readers
 * get that cursor by value, already past the opening parenthesis, and accept only when the closing
 * one is the last unit.
 */
#include "WidgetSandbox/validation/AnimationPatterns.h"

#include <array>

#include "WidgetSandbox/validation/core/JavaScriptSpace.h"
#include "platform/Text.h"

namespace bw::AnimationPatterns {

namespace {

bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isNameChar(char c) {
    return isLower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A cursor over UTF-16 units; every step only moves forward.
struct Cursor {
    // Only a view, so the string made in isEasing must outlive the cursor. The position never
    // passes the end of it, which done and literal rely on.
    std::u16string_view s;
    size_t at = 0;

    bool done() const { return at == s.size(); }
    void spaces() {
        while (at < s.size() && isJavaScriptSpace(s[at])) ++at;
    }
    // A mismatch leaves the cursor where it was, so several words can be tried in turn.
    bool literal(std::u16string_view word) {
        if (s.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    size_t digits() {
        size_t start = at;
        while (at < s.size() && isDigit(s[at])) ++at;
        return at - start;
    }
    // [+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?  read greedily: nothing that may follow
    // a number (white space, "," or ")") can continue it, so greedy reading decides the same.
    bool number() {
        if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
        if (digits() > 0) {
            if (at < s.size() && s[at] == '.') {
                ++at;
                // Digits after the point are optional when some stand before it: "1." passes, "."
                // does not.
                digits();
            }
        } else {
            if (at >= s.size() || s[at] != '.') return false;
            ++at;
            if (digits() == 0) return false;
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            size_t mark = at++;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            // An "e" without digits is not part of the number. The cursor goes back to it, and the
            // caller fails there, as it wants a comma or parenthesis.
            if (digits() == 0) at = mark;
        }
        return true;
    }
};

bool cubicBezier(Cursor c) {
    for (int i = 0; i < 4; ++i) {
        c.spaces();
        if (!c.number()) return false;
        c.spaces();
        if (!c.literal(i < 3 ? u"," : u")")) return false;
    }
    return c.done();
}

bool steps(Cursor c) {
    c.spaces();
    size_t n = c.digits();
    // n is the number of digits and not their value, so 999999 is the largest step count that
    // passes.
    if (n < 1 || n > 6) return false;
    c.spaces();
    if (c.literal(u",")) {
        c.spaces();
        bool position = false;
        // No word here is the beginning of another, so their order does not matter. A longer word
        // that starts with a listed one would have to come before it.
        for (std::u16string_view word : {u"jump-start", u"jump-end", u"jump-both", u"jump-none", u"start", u"end"})
            if (!position && c.literal(word)) position = true;
        if (!position) return false;
        c.spaces();
    }
    return c.literal(u")") && c.done();
}

// Takes the longest run of allowed characters and then wants the closing parenthesis. That is not
// in the allowed set, so the run cannot swallow it.
bool linearFunction(Cursor c) {
    size_t start = c.at;
    while (!c.done()) {
        char16_t u = c.s[c.at];
        bool allowed = isDigit(u) || u == 'e' || u == 'E' || u == '.' || u == '%' || u == ',' || u == '+' ||
                       u == '-' || isJavaScriptSpace(u);
        if (!allowed) break;
        ++c.at;
    }
    size_t length = c.at - start;
    return length >= 1 && length <= 8192 && c.literal(u")") && c.done();
}

}  // namespace

bool isAnimationName(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!isNameChar(c)) return false;
    return true;
}

bool isKeyframeProperty(std::string_view text) {
    if (text.substr(0, 2) == "--") {
        std::string_view rest = text.substr(2);
        return isAnimationName(rest);
    }
    size_t i = text.substr(0, 1) == "-" ? 1 : 0;
    if (i >= text.size() || !isLower(text[i])) return false;
    // The first letter is not counted, so 64 characters pass, or 65 with the leading minus.
    if (text.size() - i - 1 > 63) return false;
    for (++i; i < text.size(); ++i)
        if (!isLower(text[i]) && text[i] != '-') return false;
    return true;
}

bool isAnimationProperty(std::string_view text) {
    if (text.substr(0, 8) == "-webkit-") text.remove_prefix(8);
    // The character after the word decides: "animation-name" matches, "animations" does not.
    for (std::string_view word : {std::string_view("animation"), std::string_view("transition")})
        if (text.substr(0, word.size()) == word && (text.size() == word.size() || text[word.size()] == '-'))
            return true;
    return false;
}

bool isEasing(std::string_view text) {
    static constexpr std::array<std::string_view, 7> keywords{"linear", "ease", "ease-in", "ease-out",
                                                              "ease-in-out", "step-start", "step-end"};
    for (std::string_view k : keywords)
        if (text == k) return true;
    std::u16string units = toUTF16(text);
    Cursor c{units};
    // No two of these openings begin alike, so the first that matches decides the answer alone.
    if (c.literal(u"cubic-bezier(")) return cubicBezier(c);
    if (c.literal(u"steps(")) return steps(c);
    if (c.literal(u"linear(")) return linearFunction(c);
    return false;
}

}  // namespace bw::AnimationPatterns
