#include "WidgetSandbox/protocol/OpText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace bw::OpText {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(uint32_t u, std::string& out) {
    char buf[6] = {'\\', 'u', hexDigits[(u >> 12) & 15], hexDigits[(u >> 8) & 15], hexDigits[(u >> 4) & 15],
                   hexDigits[u & 15]};
    out.append(buf, 6);
}

// Length of the well-formed UTF-8 sequence at p, or 0 when it is malformed.
size_t sequenceLength(const unsigned char* p, size_t left) {
    unsigned char b = p[0];
    auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (b == 0xE0 && p[1] < 0xA0) return 0;   // over-long
        if (b == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (b == 0xF0 && p[1] < 0x90) return 0;
        if (b == 0xF4 && p[1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

}  // namespace

void appendQuoted(std::string_view text, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    size_t run = 0;  // start of the pending run of bytes copied as they are
    size_t i = 0;
    auto flush = [&](size_t end) {
        if (end > run) out.append(text.data() + run, end - run);
    };
    while (i < n) {
        unsigned char b = p[i];
        if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            size_t len = sequenceLength(p + i, n - i);
            if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
                flush(i);
                appendUnicodeEscape(p[i + 2] == 0xA8 ? 0x2028 : 0x2029, out);
                i += 3;
                run = i;
            } else if (len == 0) {
                flush(i);
                out += "\xEF\xBF\xBD";
                ++i;
                run = i;
            } else {
                i += len;
            }
            continue;
        }
        flush(i);
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: appendUnicodeEscape(b, out); break;
        }
        ++i;
        run = i;
    }
    flush(n);
    out += '"';
}

void appendOpNumber(double x, std::string& out) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    (void)ec;
    size_t len = static_cast<size_t>(end - buf);
    out.append(buf, len);
    if (!std::memchr(buf, '.', len) && !std::memchr(buf, 'e', len)) out += ".0";
}

void appendInteger(int64_t x, std::string& out) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    (void)ec;
    out.append(buf, static_cast<size_t>(end - buf));
}

int64_t truncatedInt64(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (x >= 9223372036854775808.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(x);
}

size_t utf16Length(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t n = utf8.size();
    size_t units = 0;
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++units;
            ++i;
            continue;
        }
        size_t len = sequenceLength(p + i, n - i);
        if (len == 0) {
            bool surrogate = p[i] == 0xED && i + 2 < n && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF &&
                             (p[i + 2] & 0xC0) == 0x80;
            ++units;
            i += surrogate ? 3 : 1;
            continue;
        }
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

}  // namespace bw::OpText
