#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "platform/Text.h"

namespace bw {

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<JSONValue> parseDocument() {
        skipWhitespace();
        auto value = parseValue(0);
        if (!value) return std::nullopt;
        skipWhitespace();
        if (pos_ != s_.size()) return std::nullopt;
        return value;
    }

private:
    void skipWhitespace() {
        while (pos_ < s_.size() && isWhitespace(s_[pos_])) ++pos_;
    }
    bool atEnd() const { return pos_ >= s_.size(); }

    std::optional<JSONValue> parseValue(int depth) {
        if (depth > JSONValue::maxDepth || atEnd()) return std::nullopt;
        switch (s_[pos_]) {
        case '"': {
            auto text = parseString();
            if (!text) return std::nullopt;
            return JSONValue::string(std::move(*text));
        }
        case '[': return parseArray(depth);
        case '{': return parseObject(depth);
        case 't': return literal("true", JSONValue::boolean(true));
        case 'f': return literal("false", JSONValue::boolean(false));
        case 'n': return literal("null", JSONValue::null());
        default: return parseNumber();
        }
    }

    std::optional<JSONValue> literal(std::string_view word, JSONValue value) {
        if (s_.substr(pos_, word.size()) != word) return std::nullopt;
        pos_ += word.size();
        return value;
    }

    std::optional<JSONValue> parseArray(int depth) {
        ++pos_;
        JSONValue::Array elements;
        skipWhitespace();
        if (!atEnd() && s_[pos_] == ']') {
            ++pos_;
            return JSONValue::array(std::move(elements));
        }
        for (;;) {
            skipWhitespace();
            auto element = parseValue(depth + 1);
            if (!element) return std::nullopt;
            elements.push_back(std::move(*element));
            skipWhitespace();
            if (atEnd()) return std::nullopt;
            const char c = s_[pos_++];
            if (c == ']') return JSONValue::array(std::move(elements));
            if (c != ',') return std::nullopt;
        }
    }

    std::optional<JSONValue> parseObject(int depth) {
        ++pos_;
        JSONObject object;
        skipWhitespace();
        if (!atEnd() && s_[pos_] == '}') {
            ++pos_;
            return JSONValue::object(std::move(object));
        }
        for (;;) {
            skipWhitespace();
            if (atEnd() || s_[pos_] != '"') return std::nullopt;
            auto key = parseString();
            if (!key) return std::nullopt;
            skipWhitespace();
            if (atEnd() || s_[pos_] != ':') return std::nullopt;
            ++pos_;
            skipWhitespace();
            auto value = parseValue(depth + 1);
            if (!value) return std::nullopt;
            object.setValue(std::move(*value), std::move(*key));
            skipWhitespace();
            if (atEnd()) return std::nullopt;
            const char c = s_[pos_++];
            if (c == '}') return JSONValue::object(std::move(object));
            if (c != ',') return std::nullopt;
        }
    }

    // Four hexadecimal digits at `at`, or -1.
    int hex4(size_t at) const {
        if (at + 4 > s_.size()) return -1;
        int v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const int d = hexDigit(s_[at + k]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    std::optional<std::string> parseString() {
        ++pos_;
        const size_t start = pos_;
        bool nonASCII = false;
        // Fast path: a slice without escapes is taken whole.
        while (pos_ < s_.size()) {
            const unsigned char b = static_cast<unsigned char>(s_[pos_]);
            if (b == '"') {
                std::string_view slice = s_.substr(start, pos_ - start);
                ++pos_;
                return nonASCII ? repairedUTF8(slice) : std::string(slice);
            }
            if (b < 0x20) return std::nullopt;
            if (b == '\\') break;
            if (b >= 0x80) nonASCII = true;
            ++pos_;
        }
        if (atEnd()) return std::nullopt;

        std::string raw(s_.substr(start, pos_ - start));
        while (pos_ < s_.size()) {
            const unsigned char b = static_cast<unsigned char>(s_[pos_]);
            if (b == '"') {
                ++pos_;
                return nonASCII ? repairedUTF8(raw) : raw;
            }
            if (b < 0x20) return std::nullopt;
            if (b != '\\') {
                if (b >= 0x80) nonASCII = true;
                raw += static_cast<char>(b);
                ++pos_;
                continue;
            }
            if (pos_ + 1 >= s_.size()) return std::nullopt;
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
                if (u < 0) return std::nullopt;
                pos_ += 4;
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
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<JSONValue> parseNumber() {
        const size_t start = pos_;
        auto digit = [&](size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (!digit(pos_)) return std::nullopt;
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit(pos_)) ++pos_;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digit(pos_)) return std::nullopt;
            while (digit(pos_)) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digit(pos_)) return std::nullopt;
            while (digit(pos_)) ++pos_;
        }
        const char* first = s_.data() + start;
        const char* last = s_.data() + pos_;
        double value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc::result_out_of_range || ptr != last) {
            // Beyond the double range: the C library gives the infinity or the zero/subnormal.
            std::string copy(first, last);
            value = strtod_l(copy.c_str(), nullptr, cLocale());
        }
        return JSONValue::number(value);
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<JSONValue> JSONValue::parse(std::string_view text) {
    return Parser(text).parseDocument();
}

}  // namespace bw
