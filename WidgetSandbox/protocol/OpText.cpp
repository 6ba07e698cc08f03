/*
 * Appends strings and numbers as JSON text to a caller's buffer, which is only ever extended, and
 * converts doubles to int64 with defined results for every input. The string writer copies clean
 * stretches in one go and stops only at bytes that need an escape or a repair.
 */
#include "WidgetSandbox/protocol/OpText.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/Text.h"

namespace bw::OpText {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes four hex digits, so u must fit in 16 bits. The callers pass only control bytes, U+2028
// and U+2029.
void appendUnicodeEscape(uint32_t u, std::string& out) {
    char buf[6] = {'\\', 'u', hexDigits[(u >> 12) & 15], hexDigits[(u >> 8) & 15], hexDigits[(u >> 4) & 15],
                   hexDigits[u & 15]};
    out.append(buf, 6);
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
        // Plain ASCII only lengthens the pending run. 0x7F counts as plain too.
        if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            const UTF8Read read = readUTF8(text, i);
            if (read.scalar == 0x2028 || read.scalar == 0x2029) {
                flush(i);
                appendUnicodeEscape(read.scalar, out);
                i += read.length;
                run = i;
            } else if (!read.valid()) {
                // A malformed sequence is replaced by the scalar the reader reports, and the run
                // restarts after the bytes it consumed. Valid text stays in the run.
                flush(i);
                appendUTF8(out, read.scalar);
                i += read.length;
                run = i;
            } else {
                i += read.length;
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
    // 2 prints as "2" and gets ".0", while 1e+21 already shows an exponent and stays as it is.
    if (!std::memchr(buf, '.', len) && !std::memchr(buf, 'e', len)) out += ".0";
}

void appendInteger(int64_t x, std::string& out) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    (void)ec;
    out.append(buf, static_cast<size_t>(end - buf));
}

int64_t truncatedInt64(double x) {
    // NaN must go first: it fails both comparisons below and would reach a cast that is undefined
    // for it.
    if (std::isnan(x)) return 0;
    // 2^63 is exactly representable; every double below it converts without overflow.
    if (x >= 9223372036854775808.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(x);
}

}  // namespace bw::OpText
