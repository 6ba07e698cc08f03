/*
 * Accepts common CSS values in one left-to-right walk and rewrites them with normalised spacing.
 * The walk sorts each token into a kind, hands numbers to a helper that also checks the unit, and
 * looks function names up in a fixed word table. Input spaces are thrown away; a sorted table of
 * token pairs alone decides where one space goes back in. The word and pair tables are built once,
 * on first use, and only read afterwards.
 */
#include "WidgetSandbox/validation/StyleWords.h"

#include <algorithm>
#include <array>
#include <vector>

#include "WidgetSandbox/validation/NativeValidatorTables.h"

namespace bw::StyleWords {

namespace {

constexpr std::string_view propertyWords =
    "transform transform-origin opacity visibility z-index left top right bottom inset width height min-width "
    "min-height max-width max-height margin margin-top margin-right margin-bottom margin-left padding padding-top "
    "padding-right padding-bottom padding-left background background-color background-position background-size "
    "color border-color border-width border-radius outline-color box-shadow font-size font-weight line-height "
    "letter-spacing text-align transition transition-delay transition-duration transition-property "
    "transition-timing-function animation-delay animation-duration animation-play-state fill stroke stroke-width "
    "stroke-dashoffset stroke-dasharray flex flex-basis flex-grow flex-shrink gap order justify-content align-items "
    "flex-wrap cursor pointer-events will-change";

constexpr std::string_view functionWords =
    "translate translateX translateY scale scaleX scaleY rotate skew skewX skewY matrix rgb rgba hsl hsla "
    "linear-gradient radial-gradient conic-gradient repeating-linear-gradient repeating-radial-gradient "
    "repeating-conic-gradient cubic-bezier steps linear blur brightness drop-shadow calc min max clamp minmax repeat "
    "fit-content";

constexpr std::array<std::string_view, 34> unitList{
    "px", "em", "rem", "ch", "ex", "pt", "pc", "cm", "mm", "in", "q", "vw", "svw", "lvw", "dvw", "vi", "svi",
    "lvi", "dvi", "vmin", "svmin", "lvmin", "dvmin", "vmax", "svmax", "lvmax", "dvmax", "deg", "rad", "grad",
    "turn", "s", "ms", "fr"};

// The serialisation's comment-insertion table, then pairs of our own.
constexpr std::string_view spacedPairText =
    "1,1 1,2 1,7 1,8 1,- 1,10 1,11 1,12 1,15 1,21 3,1 3,2 3,7 3,8 3,- 3,10 3,11 3,12 3,15 4,1 4,2 4,7 4,8 4,- 4,10 "
    "4,11 4,12 4,15\n"
    "12,1 12,2 12,7 12,8 12,- 12,10 12,11 12,12 12,15 #,1 #,2 #,7 #,8 #,- #,10 #,11 #,12 #,15 -,1 -,2 -,7 -,8 -,- "
    "-,10 -,11 -,12 -,15\n"
    "10,1 10,2 10,7 10,8 10,10 10,11 10,12 10,% 10,15 @,1 @,2 @,7 @,8 @,- @,15 .,10 .,11 .,12 +,10 +,11 +,12 /,*\n"
    "1,4 12,4 4,4 3,21 3,5 3,16 11,11 11,12 11,2 11,- 22,1 22,2 22,11 22,12 22,4 22,-";

// All digits give a token kind, anything else the delimiter code of its first character. So "12,-"
// becomes (12, 1045): '-' is 45 and delimiter adds 1000, which keeps delimiters clear of the
// kinds.
int pairPart(std::string_view part) {
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoi(std::string(part));
    return delimiter(part.empty() ? ' ' : part[0]);
}

const std::vector<std::pair<int, int>>& spacedPairs() {
    static const std::vector<std::pair<int, int>> pairs = [] {
        std::vector<std::pair<int, int>> list;
        for (const std::string& word : CanvasWords::words(spacedPairText)) {
            size_t comma = word.find(',');
            std::string_view w(word);
            list.emplace_back(pairPart(w.substr(0, comma)), pairPart(w.substr(comma + 1)));
        }
        // The lookup in spaced is a binary search, so this list must stay in the default pair
        // order.
        std::sort(list.begin(), list.end());
        return list;
    }();
    return pairs;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A number or word must stop at one of these, so "10px-5px" and "a#b" are not taken as two tokens
// run together.
bool endsToken(std::string_view v, size_t at) {
    return at == v.size() || v[at] == ' ' || v[at] == ')' || v[at] == ',' || v[at] == '/';
}

}  // namespace

const CanvasWords::WordTable& properties() {
    static const CanvasWords::WordTable table = CanvasWords::wordTable(propertyWords);
    return table;
}

const CanvasWords::WordTable& functions() {
    static const CanvasWords::WordTable table = CanvasWords::wordTable(functionWords);
    return table;
}

// Letter case is ignored, so "PX" passes. The percent sign is not in the list because scanNumber
// handles it itself.
bool isUnit(std::string_view unit) {
    return std::any_of(unitList.begin(), unitList.end(),
                       [&](std::string_view u) { return ValidatorReaders::equalsIgnoringASCIICase(unit, u); });
}

bool spaced(int previous, int next) {
    return std::binary_search(spacedPairs().begin(), spacedPairs().end(), std::pair{previous, next});
}

// Traced on "-1.5px": the sign is stepped over, 1 and .5 are read, "px" is found in the unit list,
// and the result is (dimension, 6). ".5" needs no leading digit, while "1.", "-" and "1e3" give
// nothing.
std::optional<std::pair<int, size_t>> scanNumber(std::string_view v, size_t at) {
    size_t i = at;
    if (i < v.size() && v[i] == '-') ++i;
    if (i >= v.size()) return std::nullopt;
    size_t digits = i;
    while (i < v.size() && isDigit(v[i])) ++i;
    if (i < v.size() && v[i] == '.') {
        if (i + 1 >= v.size() || !isDigit(v[i + 1])) return std::nullopt;
        i += 1;
        while (i < v.size() && isDigit(v[i])) ++i;
    } else if (i == digits) {
        return std::nullopt;
    }
    int kind = number;
    if (i < v.size() && v[i] == '%') {
        kind = percentage;
        ++i;
    } else if (i < v.size() && isLetter(v[i])) {
        // An e followed by a digit, or by a sign and a digit, is an exponent and ends the scan;
        // "1em" goes on to the unit check.
        if ((v[i] == 'e' || v[i] == 'E') &&
            ((i + 1 < v.size() && isDigit(v[i + 1])) ||
             (i + 2 < v.size() && (v[i + 1] == '+' || v[i + 1] == '-') && isDigit(v[i + 2]))))
            return std::nullopt;
        size_t unit = i;
        while (i < v.size() && isLetter(v[i])) ++i;
        if (!isUnit(v.substr(unit, i - unit))) return std::nullopt;
        kind = dimension;
    }
    if (!endsToken(v, i)) return std::nullopt;
    return std::pair{kind, i};
}

// On false, `out` may already hold the tokens read so far, so use it only on true. "rgb(0, 0, 0)"
// becomes "rgb(0,0,0)", as no pair contains a comma; "scale(2)rotate(3deg)" gains a space, as
// (close, function) is listed.
bool checkValue(std::string_view v, std::string& out) {
    size_t i = 0;
    int tokens = 0;
    int depth = 0;
    int previous = 0;
    while (i < v.size()) {
        char c = v[i];
        if (c == ' ') {
            ++i;
            continue;
        }
        if (++tokens > 1024) return false;
        size_t start = i;
        int kind = 0;
        bool numeric = false, word = false;
        if (c == '#') {
            ++i;
            while (i < v.size() && (isLetter(v[i]) || isDigit(v[i]) || v[i] == '_' || v[i] == '-')) ++i;
            if (i == start + 1) return false;
            kind = hash;
            word = true;
        } else if (c == ')') {
            // A closing parenthesis needs an open function, so depth never falls below zero; the
            // final test catches functions left open.
            if (depth == 0) return false;
            --depth;
            kind = close;
            ++i;
        } else if (c == ',') {
            kind = comma;
            ++i;
        } else if (c == '/') {
            kind = delimiter('/');
            ++i;
        } else if (isDigit(c) || c == '.' ||
                   (c == '-' && i + 1 < v.size() && (isDigit(v[i + 1]) || v[i + 1] == '.'))) {
            numeric = true;
        } else if (isLetter(c) || c == '_' || (c == '-' && i + 1 < v.size() && (isLetter(v[i + 1]) || v[i + 1] == '_'))) {
            ++i;
            while (i < v.size() && (isLetter(v[i]) || isDigit(v[i]) || v[i] == '-' || v[i] == '_')) ++i;
            if (i < v.size() && v[i] == '(') {
                // Depth is tested before it grows, so eight nested functions pass and a ninth is
                // refused.
                if (depth > 7 || !CanvasWords::tableContains(v.substr(start, i - start), functions())) return false;
                ++i;
                ++depth;
                kind = function;
            } else {
                kind = ident;
                word = true;
            }
        } else {
            return false;
        }
        if (numeric) {
            auto scanned = scanNumber(v, i);
            if (!scanned) return false;
            kind = scanned->first;
            i = scanned->second;
        }
        if (word && !endsToken(v, i)) return false;
        // A negative number is looked up by its sign: in "1px -2px" the pair is (dimension, '-'),
        // which is listed, so the space stays. `previous` still records the real kind for the next
        // token.
        int key = numeric && v[start] == '-' ? delimiter('-') : kind;
        if (previous != 0 && spaced(previous, key)) out.push_back(' ');
        out.append(v.substr(start, i - start));
        previous = kind;
    }
    return tokens > 0 && depth == 0;
}

}  // namespace bw::StyleWords
