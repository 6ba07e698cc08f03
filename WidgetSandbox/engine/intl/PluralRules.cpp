/*
 * Picks the plural category of a number ("one", "few", "other" and so on) for a locale.
 * pluralCategory turns away non-finite numbers, has pluralOperands write the magnitude as decimal
 * digits, rounded and padded as the options ask, and reduces the locale to a language key. The
 * operands then go to a cardinal rule, looked up in a table built on first use, or to the ordinal
 * tests. Digits matter because 1 and 1.0 can fall into different categories. The sign is dropped,
 * so -1 is treated like 1.
 */
#include "WidgetSandbox/engine/intl/PluralRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace bw {

namespace {

// The option's integer value, or none for an absent or non-numeric member.
std::optional<int64_t> integerOption(const JSONObject& options, std::string_view key) {
    const JSONValue* v = options.value(key);
    if (!v || !v->asNumber() || std::isnan(*v->asNumber())) return std::nullopt;
    // Clamped while still a double, so that infinity or 1e300 never reaches the cast;
    // pluralOperands narrows the result further.
    return static_cast<int64_t>(std::clamp(std::trunc(*v->asNumber()), -1e9, 1e9));
}

// Integer and fraction digits of the shortest decimal form of a non-negative finite double.
void shortestDecimal(double x, std::string& integer, std::string& fraction) {
    // Ample for the shortest form of a double, at most 17 digits with a point and an exponent,
    // which is why the error code is ignored.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    (void)ec;
    // Relies on x being finite: infinity and NaN are written without an exponent, and the search
    // would find nothing.
    const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
    std::string digits;
    for (const char* p = buf; p < e; ++p)
        if (*p != '.') digits += *p;
    int exp10 = 0;
    const char* expText = e + 1;
    // from_chars accepts a minus sign but not a plus.
    if (*expText == '+') ++expText;
    std::from_chars(expText, end, exp10);
    // 1234.5 is written 1.2345e+03: the digits are "12345", the exponent is 3, and the point goes
    // after 4 digits.
    const int pointAt = exp10 + 1;  // digits before the point
    if (pointAt <= 0) {
        // 0.05 is 5e-02, so pointAt is -1 and one zero goes before the digit: fraction "05".
        integer = "0";
        fraction = std::string(static_cast<size_t>(-pointAt), '0') + digits;
    } else if (static_cast<size_t>(pointAt) >= digits.size()) {
        // 1500 is 1.5e+03: "15" is padded to four digits. Zero also comes here, as "0" with no
        // fraction.
        integer = digits + std::string(static_cast<size_t>(pointAt) - digits.size(), '0');
        fraction.clear();
    } else {
        integer = digits.substr(0, static_cast<size_t>(pointAt));
        fraction = digits.substr(static_cast<size_t>(pointAt));
    }
}

// Rounds the decimal integer.fraction to `digits` fraction digits, half up.
void roundHalfUp(std::string& integer, std::string& fraction, size_t digits) {
    if (fraction.size() <= digits) return;
    // The first dropped digit decides alone. Working on decimal text makes 1.005 to two places
    // 1.01, although the stored double lies slightly below 1.005.
    const bool up = fraction[digits] >= '5';
    fraction.resize(digits);
    if (!up) return;
    // Carries leftward through nines: 9.996 to two places turns "99" into "00", then the integer
    // "9" into "0", and the insert at the end makes it "10".
    for (size_t k = fraction.size(); k-- > 0;) {
        if (fraction[k] != '9') {
            ++fraction[k];
            return;
        }
        fraction[k] = '0';
    }
    // Reached when the kept fraction digits were all nines or none were kept.
    for (size_t k = integer.size(); k-- > 0;) {
        if (integer[k] != '9') {
            ++integer[k];
            return;
        }
        integer[k] = '0';
    }
    integer.insert(integer.begin(), '1');
}

// Gives 0 for an empty text, so a number without a fraction gets 0 for f and t, and also for a
// value beyond 64 bits.
int64_t readInteger(std::string_view digits) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && ptr == digits.data() + digits.size() ? value : 0;
}

bool in(double x, std::initializer_list<double> set) {
    return std::find(set.begin(), set.end(), x) != set.end();
}
// CLDR ranges match integer values only.
bool range(double x, double lo, double hi) { return x == std::floor(x) && x >= lo && x <= hi; }
// Keeps the fraction: 11.5 mod 10 is 1.5, which range then rejects as not whole.
double mod(double x, double m) { return std::fmod(x, m); }
int64_t mod(int64_t x, int64_t m) { return x % m; }

using Cardinal = const char* (*)(const PluralOperands&);

const char* otherOnly(const PluralOperands&) { return "other"; }
const char* oneIfN1(const PluralOperands& o) { return o.n == 1 ? "one" : "other"; }
// Differs from oneIfN1 once a fraction is shown: 1 with one forced fraction digit has n 1 but v 1,
// so it is "other" here and "one" there.
const char* defaultCardinal(const PluralOperands& o) { return o.i == 1 && o.v == 0 ? "one" : "other"; }

// Holds for 1000000 and 2000000, but not for 0, 1500000 or a number with visible fraction digits.
bool millions(const PluralOperands& o) { return o.i != 0 && o.i % 1000000 == 0 && o.v == 0; }

const std::unordered_map<std::string_view, Cardinal>& cardinalRules() {
    // Built once and never freed, so no destructor runs at exit. The keys are views of string
    // literals, which last as long as the program.
    static const auto* rules = [] {
        auto* m = new std::unordered_map<std::string_view, Cardinal>();
        auto add = [m](std::initializer_list<std::string_view> languages, Cardinal rule) {
            for (auto l : languages) m->emplace(l, rule);  // the first group that lists a language wins
        };
        // These need an entry of their own, since an unlisted language falls to defaultCardinal,
        // which gives "one" for 1.
        add({"id", "in", "ja", "ko", "ms", "th", "vi", "zh", "lo", "km", "my", "jv", "yue", "su", "bo", "dz", "ig",
             "kea", "sah", "ses", "sg", "to", "wo", "yo", "ii", "nqo", "osa", "kde"},
            otherOnly);
        add({"af", "an", "asa", "az", "bal", "bem", "bez", "bg", "brx", "ce", "cgg", "chr", "ckb", "dv", "ee", "el",
             "eo", "eu", "fo", "fur", "gsw", "ha", "haw", "hu", "jgo", "jmc", "ka", "kaj", "kcg", "kk", "kkj", "kl",
             "ks", "ksb", "ku", "ky", "lb", "lg", "mas", "mgo", "ml", "mn", "mr", "nah", "nb", "nd", "ne", "nn",
             "nnh", "no", "nr", "ny", "nyn", "om", "or", "os", "pap", "ps", "rm", "rof", "rwk", "saq", "sd", "sdh",
             "seh", "sn", "so", "sq", "ss", "ssy", "st", "syr", "ta", "te", "teo", "tig", "tk", "tn", "tr", "ts",
             "ug", "uz", "ve", "vo", "vun", "wae", "xh", "xog"},
            oneIfN1);
        // Tests n where the next group tests i and v, so a 1 shown as 1.0 is "one" here and
        // "other" there.
        add({"es"}, [](const PluralOperands& o) { return o.n == 1 ? "one" : millions(o) ? "many" : "other"; });
        // "pt-pt" is no bare language code; reducePluralLocale produces it for a Portuguese locale
        // whose region is not Brazil.
        add({"ca", "it", "pt-pt"}, [](const PluralOperands& o) {
            return o.i == 1 && o.v == 0 ? "one" : millions(o) ? "many" : "other";
        });
        // Tests the integer part, so 0 and 1.5 are both "one".
        add({"fr", "pt"}, [](const PluralOperands& o) {
            return o.i == 0 || o.i == 1 ? "one" : millions(o) ? "many" : "other";
        });
        add({"ff", "hy", "kab"}, [](const PluralOperands& o) { return o.i == 0 || o.i == 1 ? "one" : "other"; });
        // 0.5 is "one" through its integer part, but 1.5 is "other" because n must be exactly 1.
        add({"am", "as", "bn", "doi", "fa", "gu", "hi", "kn", "pcm", "zu"},
            [](const PluralOperands& o) { return o.i == 0 || o.n == 1 ? "one" : "other"; });
        add({"ak", "bho", "guw", "ln", "mg", "nso", "pa", "ti", "wa"},
            [](const PluralOperands& o) { return range(o.n, 0, 1) ? "one" : "other"; });
        // A nonzero fraction extends "one" to values below 2: 0.5 and 1.5 qualify, while 0 and 2.5
        // do not.
        add({"da"}, [](const PluralOperands& o) {
            return o.n == 1 || (o.t != 0 && (o.i == 0 || o.i == 1)) ? "one" : "other";
        });
        add({"is"}, [](const PluralOperands& o) {
            return (o.t == 0 && o.i % 10 == 1 && o.i % 100 != 11) || (o.t % 10 == 1 && o.t % 100 != 11) ? "one"
                                                                                                       : "other";
        });
        add({"mk"}, [](const PluralOperands& o) {
            return (o.v == 0 && o.i % 10 == 1 && o.i % 100 != 11) || (o.f % 10 == 1 && o.f % 100 != 11) ? "one"
                                                                                                       : "other";
        });
        add({"si"}, [](const PluralOperands& o) {
            return o.n == 0 || o.n == 1 || (o.i == 0 && o.f == 1) ? "one" : "other";
        });
        // The last visible digit decides: 5 is "one" and 4 is "other"; with a fraction its own
        // last digit counts, so 1.4 is "other".
        add({"fil", "tl"}, [](const PluralOperands& o) {
            const bool one = (o.v == 0 && (o.i == 1 || o.i == 2 || o.i == 3)) ||
                             (o.v == 0 && !in(static_cast<double>(o.i % 10), {4, 6, 9})) ||
                             (o.v != 0 && !in(static_cast<double>(o.f % 10), {4, 6, 9}));
            return one ? "one" : "other";
        });
        // The teens are the exception: 21 is "one" and 22 "few", but 11 and 12 are "many".
        add({"ru", "uk"}, [](const PluralOperands& o) {
            if (o.v != 0) return "other";
            const int64_t i10 = o.i % 10, i100 = o.i % 100;
            if (i10 == 1 && i100 != 11) return "one";
            if (i10 >= 2 && i10 <= 4 && !(i100 >= 12 && i100 <= 14)) return "few";
            return "many";
        });
        // Works on n, not on visible digits: a 1 shown as 1.0 stays "one", and 1.5 matches no
        // range and ends as "other".
        add({"be"}, [](const PluralOperands& o) {
            const double n10 = mod(o.n, 10), n100 = mod(o.n, 100);
            if (n10 == 1 && n100 != 11) return "one";
            if (range(n10, 2, 4) && !range(n100, 12, 14)) return "few";
            if (n10 == 0 || range(n10, 5, 9) || range(n100, 11, 14)) return "many";
            return "other";
        });
        // Here "one" is 1 itself, not numbers ending in 1: 21 is "many".
        add({"pl"}, [](const PluralOperands& o) {
            if (o.i == 1 && o.v == 0) return "one";
            if (o.v != 0) return "other";
            const int64_t i10 = o.i % 10, i100 = o.i % 100;
            if (i10 >= 2 && i10 <= 4 && !(i100 >= 12 && i100 <= 14)) return "few";
            return "many";
        });
        add({"cs", "sk"}, [](const PluralOperands& o) {
            if (o.i == 1 && o.v == 0) return "one";
            if (o.i >= 2 && o.i <= 4 && o.v == 0) return "few";
            if (o.v != 0) return "many";
            return "other";
        });
        // The fraction can decide by itself: 5 is "other", but 5.1 is "one" and 5.2 "few".
        add({"hr", "sr", "bs", "sh"}, [](const PluralOperands& o) {
            const int64_t i10 = o.i % 10, i100 = o.i % 100, f10 = o.f % 10, f100 = o.f % 100;
            if ((o.v == 0 && i10 == 1 && i100 != 11) || (f10 == 1 && f100 != 11)) return "one";
            if ((o.v == 0 && i10 >= 2 && i10 <= 4 && !(i100 >= 12 && i100 <= 14)) ||
                (f10 >= 2 && f10 <= 4 && !(f100 >= 12 && f100 <= 14)))
                return "few";
            return "other";
        });
        add({"ro", "mo"}, [](const PluralOperands& o) {
            if (o.i == 1 && o.v == 0) return "one";
            // 101 and 119 leave 1 and 19 and are "few"; 120 leaves 20 and is "other".
            if (o.v != 0 || o.n == 0 || (o.n != 1 && range(mod(o.n, 100), 1, 19))) return "few";
            return "other";
        });
        add({"lt"}, [](const PluralOperands& o) {
            const double n10 = mod(o.n, 10), n100 = mod(o.n, 100);
            if (n10 == 1 && !range(n100, 11, 19)) return "one";
            if (range(n10, 2, 9) && !range(n100, 11, 19)) return "few";
            if (o.f != 0) return "many";
            return "other";
        });
        add({"lv"}, [](const PluralOperands& o) {
            const double n10 = mod(o.n, 10), n100 = mod(o.n, 100);
            const int64_t f10 = o.f % 10, f100 = o.f % 100;
            // Must come first: 10, 20 and 11 to 19 all count as "zero", and 11 would otherwise go
            // on to the tests for "one".
            if (n10 == 0 || range(n100, 11, 19) || (o.v == 2 && f100 >= 11 && f100 <= 19)) return "zero";
            if ((n10 == 1 && n100 != 11) || (o.v == 2 && f10 == 1 && f100 != 11) || (o.v != 2 && f10 == 1))
                return "one";
            return "other";
        });
        // The first three tests want the exact value, the ranges the last two digits: 103 is "few"
        // and 111 "many", while 100 to 102 fall through to "other".
        add({"ar", "ars"}, [](const PluralOperands& o) {
            const double n100 = mod(o.n, 100);
            if (o.n == 0) return "zero";
            if (o.n == 1) return "one";
            if (o.n == 2) return "two";
            if (range(n100, 3, 10)) return "few";
            if (range(n100, 11, 99)) return "many";
            return "other";
        });
        add({"he", "iw"}, [](const PluralOperands& o) {
            // 0.5 is "one" as well as 1, but 1.5 is "other".
            if ((o.i == 1 && o.v == 0) || (o.i == 0 && o.v != 0)) return "one";
            if (o.i == 2 && o.v == 0) return "two";
            return "other";
        });
        add({"sl"}, [](const PluralOperands& o) {
            const int64_t i100 = o.i % 100;
            if (o.v == 0 && i100 == 1) return "one";
            if (o.v == 0 && i100 == 2) return "two";
            // A visible fraction makes the number "few" whatever its integer part; whole numbers
            // depend on their last two digits, as with 103.
            if ((o.v == 0 && (i100 == 3 || i100 == 4)) || o.v != 0) return "few";
            return "other";
        });
        return m;
    }();
    return *rules;
}

}  // namespace

// Lowercases and splits at "_" or "-", so "en_US" gives "en". An identifier with no pieces also
// gives "en".
std::string reducePluralLocale(std::string_view localeIdentifier) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : localeIdentifier) {
        if (c == '_' || c == '-') {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // The string may have been moved from, and clear returns it to a known empty state.
            piece.clear();
        } else {
            piece += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.empty()) return "en";
    if (pieces[0] != "pt") return pieces[0];
    // The first two-letter piece is taken as the region, which skips a script: "pt-Latn-BR" gives
    // "pt" and "pt_AO" gives "pt-pt".
    for (size_t k = 1; k < pieces.size(); ++k)
        if (pieces[k].size() == 2) return pieces[k] == "br" ? "pt" : "pt-pt";
    return "pt";
}

PluralOperands pluralOperands(const JSONObject& options, double number) {
    const int64_t minimum = std::clamp<int64_t>(integerOption(options, "minimumFractionDigits").value_or(0), 0, 15);
    // Without the option the maximum is 3, or the minimum when that is larger. The next line lifts
    // a smaller maximum to the minimum and caps it at 15, so the fraction digits fit a 64-bit
    // integer.
    int64_t maximum = integerOption(options, "maximumFractionDigits").value_or(std::max<int64_t>(3, minimum));
    maximum = std::min<int64_t>(std::max(maximum, minimum), 15);

    const double magnitude = std::fabs(number);
    std::string integer, fraction;
    shortestDecimal(magnitude, integer, fraction);
    // The order counts: round, drop trailing zeros, then pad to the minimum. With a minimum of 2,
    // the number 1 ends with fraction "00", giving v 2 but f and t 0.
    roundHalfUp(integer, fraction, static_cast<size_t>(maximum));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (fraction.size() < static_cast<size_t>(minimum)) fraction.append(static_cast<size_t>(minimum) - fraction.size(), '0');
    std::string trimmed = fraction;
    while (!trimmed.empty() && trimmed.back() == '0') trimmed.pop_back();

    PluralOperands o;
    const std::string plain = fraction.empty() ? integer : integer + "." + fraction;
    // A starting value in case the text cannot be read back. Normally the next line replaces it
    // with the rounded number: 1.9996 at three places becomes 2.
    o.n = magnitude;
    std::from_chars(plain.data(), plain.data() + plain.size(), o.n);
    // Keeping the last 18 digits avoids overflow in 64 bits and leaves remainders by 10, 100 and
    // 1000000 as they were.
    o.i = readInteger(std::string_view(integer).substr(integer.size() > 18 ? integer.size() - 18 : 0));
    o.v = static_cast<int64_t>(fraction.size());
    o.f = readInteger(fraction);
    o.t = readInteger(trimmed);
    return o;
}

// Expects a key in the form reducePluralLocale returns; the lookup is exact, and a language
// without an entry, such as "en", gets defaultCardinal.
std::string cardinalPluralRule(std::string_view language, const PluralOperands& operands) {
    const auto& rules = cardinalRules();
    auto it = rules.find(language);
    return (it == rules.end() ? defaultCardinal : it->second)(operands);
}

// i and t decide nearly everything; n serves just the Kazakh test that keeps 0 out of "many".
std::string ordinalPluralRule(std::string_view language, double n, int64_t i, int64_t t) {
    const double x = static_cast<double>(i);
    const double x10 = static_cast<double>(mod(i, 10)), x100 = static_cast<double>(mod(i, 100));
    // These three read the integer part whatever the fraction.
    if (language == "ka") {
        if (i == 1) return "one";
        if (i == 0 || range(x100, 2, 20) || in(x100, {40, 60, 80})) return "many";
        return "other";
    }
    if (language == "az") {
        if (in(x10, {1, 2, 5, 7, 8}) || in(x100, {20, 50, 70, 80})) return "one";
        if (in(x10, {3, 4}) || in(static_cast<double>(i % 1000), {100, 200, 300, 400, 500, 600, 700, 800, 900}))
            return "few";
        if (i == 0 || x10 == 6 || in(x100, {40, 60, 90})) return "many";
        return "other";
    }
    if (language == "mk") {
        if (x10 == 1 && x100 != 11) return "one";
        if (x10 == 2 && x100 != 12) return "two";
        if (in(x10, {7, 8}) && !in(x100, {17, 18})) return "many";
        return "other";
    }
    // From here on a number with a nonzero fraction has no ordinal category of its own, so the
    // tests below can work on i alone.
    if (t != 0) return "other";
    if (language == "en") {
        // 21 is "one" as in 21st, while 11 and 111 are excluded by their last two digits and end
        // as "other".
        if (x10 == 1 && x100 != 11) return "one";
        if (x10 == 2 && x100 != 12) return "two";
        if (x10 == 3 && x100 != 13) return "few";
        return "other";
    }
    for (std::string_view l : {"fr", "ro", "mo", "ms", "hy", "fil", "tl", "vi", "ga", "lo"})
        if (language == l) return x == 1 ? "one" : "other";
    if (language == "ca") return in(x, {1, 3}) ? "one" : x == 2 ? "two" : x == 4 ? "few" : "other";
    // Compares the whole value, not its ending: 8 is "many", 108 is "other".
    if (language == "it") return in(x, {11, 8, 80, 800}) ? "many" : "other";
    if (language == "sv") return in(x10, {1, 2}) && !in(x100, {11, 12}) ? "one" : "other";
    if (language == "hu") return in(x, {1, 5}) ? "one" : "other";
    if (language == "kk") return x10 == 6 || x10 == 9 || (x10 == 0 && n != 0) ? "many" : "other";
    if (language == "uk") return x10 == 3 && x100 != 13 ? "few" : "other";
    if (language == "be") return in(x10, {2, 3}) && !in(x100, {12, 13}) ? "few" : "other";
    if (language == "sq") return x == 1 ? "one" : x10 == 4 && x100 != 14 ? "many" : "other";
    // 10 is matched exactly, so 20 is "other", while 16 and 19 count by their last digit.
    if (language == "tk") return in(x10, {6, 9}) || x == 10 ? "few" : "other";
    if (language == "hi" || language == "gu")
        return x == 1 ? "one" : in(x, {2, 3}) ? "two" : x == 4 ? "few" : x == 6 ? "many" : "other";
    if (language == "bn" || language == "as")
        return in(x, {1, 5, 7, 8, 9, 10}) ? "one" : in(x, {2, 3}) ? "two" : x == 4 ? "few" : x == 6 ? "many" : "other";
    if (language == "mr") return x == 1 ? "one" : in(x, {2, 3}) ? "two" : x == 4 ? "few" : "other";
    if (language == "ne") return range(x, 1, 4) ? "one" : "other";
    return "other";
}

std::string pluralCategory(std::string_view localeIdentifier, const JSONObject& options, double number) {
    // Has to come before pluralOperands, whose digit splitting needs a finite number.
    if (!std::isfinite(number)) return "other";
    const PluralOperands operands = pluralOperands(options, number);
    const std::string language = reducePluralLocale(localeIdentifier);
    const JSONValue* type = options.value("type");
    // A missing type, or one other than "ordinal", falls through to the cardinal rules.
    if (type && type->asString() && *type->asString() == "ordinal")
        return ordinalPluralRule(language, operands.n, operands.i, operands.t);
    return cardinalPluralRule(language, operands);
}

}  // namespace bw
