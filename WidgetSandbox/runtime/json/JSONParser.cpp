/*
 * Turns JSON text into a JSONValue tree by recursive descent, with one position that moves forward
 * through the text. JSONValue::parse makes a Parser for a single text, and parseDocument wants
 * exactly one value with nothing but whitespace around it. parseValue picks a reader from the next
 * byte, and the array and object readers call it again one level deeper. Failure travels up as
 * false and ends as an empty optional, so the position and half-filled outputs are simply dropped.
 * Objects at every open level share two member stacks, and each takes only the part above the
 * height it found at its start.
 */
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "platform/Text.h"

namespace bw {

// Here, where the parser's loops move and drop values most, so they can be inlined into them.
JSONValue::JSONValue(const JSONValue& other) = default;
JSONValue::JSONValue(JSONValue&& other) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue& other) = default;
JSONValue& JSONValue::operator=(JSONValue&& other) noexcept = default;
JSONValue::~JSONValue() = default;

// The variant compares which alternative is held before the payloads. Doubles follow the usual
// rules, so 0 equals -0, and a value holding NaN differs even from its own copy.
bool JSONValue::operator==(const JSONValue& other) const { return storage_ == other.storage_; }

namespace {

// Just these four bytes may stand between tokens; a form feed or a no-break space fails the parse.
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The locale object is made on first use and kept for the life of the process. With it strtod_l
// reads "." as the decimal point whatever locale the process has set.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Serves a single text. The view is not a copy, so the caller's bytes must stay alive until the
// parse is over.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<JSONValue> parseDocument() {
        skipWhitespace();
        JSONValue value;
        if (!parseValue(0, value)) return std::nullopt;
        skipWhitespace();
        // Text left over after the value is an error, so "1 2" gives no value rather than 1.
        if (pos_ != s_.size()) return std::nullopt;
        return value;
    }

private:
    void skipWhitespace() {
        while (pos_ < s_.size() && isWhitespace(s_[pos_])) ++pos_;
    }
    bool atEnd() const { return pos_ >= s_.size(); }

    bool parseValue(int depth, JSONValue& out) {
        // The document's own value has depth 0, so a value inside 511 containers is still read and
        // one inside 512 fails, which bounds the recursion. The end test must come before the
        // switch reads a byte.
        if (depth > JSONValue::maxDepth || atEnd()) return false;
        switch (s_[pos_]) {
        case '"': {
            std::string text;
            if (!parseString(text)) return false;
            out = JSONValue::string(std::move(text));
            return true;
        }
        case '[': return parseArray(depth, out);
        case '{': return parseObject(depth, out);
        case 't': return literal("true", JSONValue::boolean(true), out);
        case 'f': return literal("false", JSONValue::boolean(false), out);
        case 'n': return literal("null", JSONValue::null(), out);
        // A byte that starts no other kind is tried as a number, which fails at once unless it is
        // "-" or a digit.
        default: return parseNumber(out);
        }
    }

    // Compares only as many bytes as the word has. For "truex" this succeeds, and the caller then
    // fails on the x.
    bool literal(std::string_view word, JSONValue value, JSONValue& out) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        out = std::move(value);
        return true;
    }

    bool parseArray(int depth, JSONValue& out) {
        ++pos_;
        JSONValue::Array elements;
        skipWhitespace();
        // The empty array is settled here because the loop below wants a value first. For the same
        // reason "[1,]" fails: after a comma the "]" is not a value.
        if (!atEnd() && s_[pos_] == ']') {
            ++pos_;
            out = JSONValue::array();
            return true;
        }
        for (;;) {
            skipWhitespace();
            // The element is parsed straight into its final slot. Nested arrays fill vectors of
            // their own, so this one does not grow while the reference is in use.
            if (!parseValue(depth + 1, elements.emplace_back())) return false;
            skipWhitespace();
            if (atEnd()) return false;
            const char c = s_[pos_++];
            if (c == ']') break;
            if (c != ',') return false;
        }
        out = JSONValue::array(std::move(elements));
        return true;
    }

    // Members wait on these stacks until their object is complete, so that each object is made
    // once at its final size rather than grown (and its keys searched) one member at a time.
    bool parseObject(int depth, JSONValue& out) {
        ++pos_;
        skipWhitespace();
        if (!atEnd() && s_[pos_] == '}') {
            ++pos_;
            out = JSONValue::object();
            return true;
        }
        // Members below these heights belong to enclosing objects. In {"a":1,"b":{"c":2}} the
        // inner object starts at height 1, above a, and takes only c.
        const size_t base = values_.size();
        const size_t keyBase = keys_.size();
        for (;;) {
            skipWhitespace();
            if (atEnd() || s_[pos_] != '"') return false;
            std::string key;
            if (!parseString(key)) return false;
            skipWhitespace();
            if (atEnd() || s_[pos_] != ':') return false;
            ++pos_;
            skipWhitespace();
            JSONValue value;
            if (!parseValue(depth + 1, value)) return false;
            // Pushed only once the value is complete, because a nested object uses the same stacks
            // and cuts them back before it returns. Until then the key waits in a local.
            keys_.push_back(std::move(key));
            values_.push_back(std::move(value));
            skipWhitespace();
            if (atEnd()) return false;
            const char c = s_[pos_++];
            if (c == '}') break;
            if (c != ',') return false;
        }
        // Taken after the loop, since a push may move the storage and invalidate earlier
        // iterators.
        const auto firstKey = keys_.begin() + static_cast<std::ptrdiff_t>(keyBase);
        const auto firstValue = values_.begin() + static_cast<std::ptrdiff_t>(base);
        // Moves this object's members off the stacks; the erasures below then drop the moved-from
        // entries, so that the enclosing object finds the stacks as it left them.
        out = JSONValue::object(JSONObject::fromMembers(
            std::vector<std::string>(std::make_move_iterator(firstKey), std::make_move_iterator(keys_.end())),
            JSONValue::Array(std::make_move_iterator(firstValue), std::make_move_iterator(values_.end()))));
        keys_.erase(firstKey, keys_.end());
        values_.erase(firstValue, values_.end());
        return true;
    }

    // Four hexadecimal digits at `at`, or -1.
    int hex4(size_t at) const {
        if (at + 4 > s_.size()) return -1;
        int v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int d = hexDigit(s_[at + k]);
            if (d < 0) return -1;
            // Digits come in from the left: 00e9 gives 0, 0, 14 and then 14 * 16 + 9 = 233.
            v = v * 16 + d;
        }
        return v;
    }

    // On entry the position is at the opening quote, on success just past the closing one. The
    // first loop only scans; a backslash hands over to the second, which copies what was passed so
    // far and decodes from there. Bytes of 0x80 and above set a flag, so that plain ASCII skips
    // the UTF-8 repair.
    bool parseString(std::string& out) {
        ++pos_;
        const size_t start = pos_;
        bool nonASCII = false;
        // Fast path: a slice without escapes is taken whole.
        while (pos_ < s_.size()) {
            const unsigned char b = static_cast<unsigned char>(s_[pos_]);
            if (b == '"') {
                std::string_view slice = s_.substr(start, pos_ - start);
                ++pos_;
                if (nonASCII)
                    out = repairedUTF8(slice);
                else
                    out.assign(slice);
                return true;
            }
            // JSON allows control characters in a string only as escapes, so a raw newline or tab
            // fails. 0x7F passes.
            if (b < 0x20) return false;
            if (b == '\\') break;
            if (b >= 0x80) nonASCII = true;
            ++pos_;
        }
        if (atEnd()) return false;

        std::string raw(s_.substr(start, pos_ - start));
        while (pos_ < s_.size()) {
            const unsigned char b = static_cast<unsigned char>(s_[pos_]);
            if (b == '"') {
                ++pos_;
                if (nonASCII)
                    out = repairedUTF8(raw);
                else
                    out = std::move(raw);
                return true;
            }
            if (b < 0x20) return false;
            if (b != '\\') {
                // The run up to the next quote, escape or control byte goes in whole.
                const size_t runStart = pos_;
                // The first byte is none of the three that stop the run, so at least one byte is
                // taken and the outer loop moves on.
                while (pos_ < s_.size()) {
                    const unsigned char r = static_cast<unsigned char>(s_[pos_]);
                    if (r == '"' || r == '\\' || r < 0x20) break;
                    if (r >= 0x80) nonASCII = true;
                    ++pos_;
                }
                raw.append(s_.data() + runStart, pos_ - runStart);
                continue;
            }
            if (pos_ + 1 >= s_.size()) return false;
            const char e = s_[pos_ + 1];
            pos_ += 2;
            switch (e) {
            case '"': raw += '"'; break;
            case '\\': raw += '\\'; break;
            case '/': raw += '/'; break;
            case 'b': raw += '\b'; break;
            case 'f': raw += '\f'; break;
            case 'n': raw += '\n'; break;
            case 'r': raw += '\r'; break;
            case 't': raw += '\t'; break;
            case 'u': {
                const int u = hex4(pos_);
                if (u < 0) return false;
                pos_ += 4;
                // A high surrogate counts only with an escaped low one right behind it. D83D and
                // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                if (u >= 0xD800 && u <= 0xDBFF) {
                    int w = -1;
                    if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') w = hex4(pos_ + 2);
                    if (w >= 0xDC00 && w <= 0xDFFF) {
                        pos_ += 6;
                        appendUTF8(raw, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                                            (static_cast<uint32_t>(w) - 0xDC00));
                    } else {
                        appendUTF8(raw, 0xFFFD);
                    }
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    appendUTF8(raw, 0xFFFD);
                } else {
                    appendUTF8(raw, static_cast<uint32_t>(u));
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    // Walks the JSON number grammar first and converts the covered bytes afterwards. The byte that
    // ends the number is left for the caller to judge.
    bool parseNumber(JSONValue& out) {
        const size_t start = pos_;
        auto digit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (!digit(pos_)) return false;
        // A leading zero stands alone: in "012" the number ends after the 0, and the caller fails
        // on the 1.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit(pos_)) ++pos_;
        }
        bool integral = true;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (!digit(pos_)) return false;
            while (digit(pos_)) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digit(pos_)) return false;
            while (digit(pos_)) ++pos_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        const bool negative = *first == '-';
        // The sign is not a digit: "-12" is three bytes long and counts as two.
        if (integral && last - first - negative <= 15) {
            // At most 15 digits: exact in a double, so the same value the full conversion gives.
            int64_t magnitude = 0;
            for (const char* p = first + negative; p < last; ++p) magnitude = magnitude * 10 + (*p - '0');
            const double value = static_cast<double>(magnitude);
            // The minus is applied to the double and not to the integer, so "-0" keeps its sign.
            out = JSONValue::number(negative ? -value : value);
            return true;
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        // When out of range, from_chars leaves value at 0 for 1e999 and 1e-999 alike, so the error
        // alone does not tell too large from too small.
        if (ec == std::errc::result_out_of_range || ptr != last) {
            // Beyond the double range: the C library gives the infinity or the zero/subnormal.
            std::string copy(first, last);
            value = strtod_l(copy.c_str(), nullptr, cLocale());
        }
        out = JSONValue::number(value);
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    // Finished members of the objects still open, the innermost on top. keys_ and values_ must be
    // pushed and cut together, as an entry in one belongs to the entry at the same place in the
    // other.
    std::vector<JSONValue> values_;
    std::vector<std::string> keys_;
};

}  // namespace

std::optional<JSONValue> JSONValue::parse(std::string_view text) {
    return Parser(text).parseDocument();
}

}  // namespace bw
