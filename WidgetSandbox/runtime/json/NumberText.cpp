/*
 * Writes a double the way JavaScript prints it, with the fewest digits that read back as the same
 * value. The sign and zero are dealt with first, then to_chars supplies digits and an exponent.
 * The code places the decimal point itself, choosing between plain and exponent notation.
 */
#include "WidgetSandbox/runtime/json/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace bw::CanvasWords {

void appendNumberText(double x, std::string& out) {
    if (!std::isfinite(x)) {  // callers never pass these; answer as JavaScript would rather than misbehave
        out += std::isnan(x) ? "NaN" : x < 0 ? "-Infinity" : "Infinity";
        return;
    }
    if (x == 0) {  // both zeros
        out += '0';
        return;
    }
    if (x < 0) {
        out += '-';
        x = -x;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    (void)ec;
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', end - buf));
    // The shortest round-trip form of a double has at most 17 digits.
    char digits[20];
    int k = 0;
    for (const char* p = buf; p < e; ++p)
        if (*p != '.') digits[k++] = *p;
    while (k > 1 && digits[k - 1] == '0') --k;
    int exp10 = 0;
    const char* expText = e + 1;
    if (*expText == '+') ++expText;
    std::from_chars(expText, end, exp10);
    // 123.5 arrives as 1.235e+02: the digits are 1235, exp10 is 2 and n is 3, which gives 123.5.
    const int n = exp10 + 1;  // x = 0.d1...dk × 10^n

    // 1e20 has n = 21 and is written out with 20 zeros; 1e21 has n = 22 and becomes 1e+21.
    if (k <= n && n <= 21) {
        out.append(digits, k);
        out.append(n - k, '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, n);
        out += '.';
        out.append(digits + n, k - n);
    } else if (-6 < n && n <= 0) {
        // 0.000001 has n = -5 and gets five zeros after the point; 1e-7 has n = -6 and takes the
        // exponent form.
        out += "0.";
        out.append(-n, '0');
        out.append(digits, k);
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, k - 1);
        }
        out += 'e';
        out += n - 1 < 0 ? '-' : '+';
        char expDigits[8];
        auto r = std::to_chars(expDigits, expDigits + sizeof expDigits, n - 1 < 0 ? 1 - n : n - 1);
        out.append(expDigits, r.ptr);
    }
}

std::string numberText(double x) {
    std::string out;
    appendNumberText(x, out);
    return out;
}

}  // namespace bw::CanvasWords
