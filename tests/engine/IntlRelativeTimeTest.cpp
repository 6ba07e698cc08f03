/*
 * Checks relative time phrases by sending requests through call and comparing whole sentences. The
 * first test covers the ordinary units over several locales, including the fallbacks for
 * fractional or very large values and for unknown units. The second covers quarters in English,
 * which have wording of their own, while other languages express them in months.
 */
#include <string>

#include "tests/engine/IntlTestSupport.h"
#include "WidgetSandbox/engine/intl/IntlRelativeTime.h"

class IntlRelativeTime : public IntlTest {};

TEST_F(IntlRelativeTime, UnitsAndStyles) {
    struct Case { const char* unit; const char* value; const char* opts; const char* locale; const char* text; };
    // Plural unit names work like singular ones, and "numeric":"auto" swaps in a word such as
    // "yesterday" where the language has one. The interval form keeps whole units only: 1.5 days
    // becomes 1 day, and 2,000,000,000 hours / 8,760 hours in a 365-day year gives 228,310 years.
    // An unknown unit counts seconds, so -7200 reads "2 hours ago". Outside English a quarter is
    // three months, hence 2 quarters give 6.
    const Case cases[] = {
        {"day", "-1", "{}", "en-US", "1 day ago"},
        {"day", "-1", R"({"numeric":"auto"})", "en-US", "yesterday"},
        {"days", "-1", R"({"numeric":"auto"})", "en-US", "yesterday"},
        {"day", "0", R"({"numeric":"auto"})", "en-US", "today"},
        {"day", "-0", "{}", "en-US", "in 0 days"},
        {"seconds", "30", "{}", "en-US", "in 30 seconds"},
        {"second", "0", R"({"numeric":"auto"})", "en-US", "now"},
        {"minute", "-5", R"({"style":"short"})", "en-US", "5 min. ago"},
        {"hour", "3", "{}", "en-US", "in 3 hours"},
        {"week", "1", R"({"numeric":"auto"})", "en-US", "next week"},
        {"week", "-2", "{}", "en-US", "2 weeks ago"},
        {"month", "1", R"({"numeric":"auto"})", "en-US", "next month"},
        {"month", "2", "{}", "en-US", "in 2 months"},
        {"year", "-1", R"({"numeric":"auto"})", "en-US", "last year"},
        {"year", "4", R"({"style":"narrow"})", "en-US", "in 4y"},
        {"day", "1.5", "{}", "en-US", "in 1 day"},                     // interval form
        {"hour", "2000000000", "{}", "en-US", "in 228,310 years"},     // interval form
        {"fortnight", "3", "{}", "en-US", "in 3 seconds"},             // one second per unknown unit
        {"fortnight", "-7200", "{}", "en-US", "2 hours ago"},
        {"day", "-1", "{}", "de-DE", "vor 1 Tag"},
        {"day", "-1", R"({"numeric":"auto"})", "de-DE", "gestern"},
        {"quarter", "2", "{}", "de-DE", "in 6 Monaten"},
        {"quarters", "2", "{}", "pt-BR", "em 6 meses"},
    };
    for (const auto& c : cases) {
        const std::string request = std::string(R"({"kind":"relative","unit":")") + c.unit + R"(","value":)" + c.value +
                                    R"(,"locale":")" + c.locale + R"(","opts":)" + c.opts + "}";
        EXPECT_EQ(call(request), c.text) << request;
    }
    // A missing unit also means seconds, and locale and options may be left out.
    EXPECT_EQ(call(R"({"kind":"relative","value":5})"), "in 5 seconds");
    // The value overflows to infinity, which must still produce a phrase and ends up in the
    // largest unit.
    EXPECT_EQ(call(R"({"kind":"relative","value":1e400})"), "in \u221e years");
}

TEST_F(IntlRelativeTime, EnglishQuarters) {
    struct Case { const char* value; const char* opts; const char* text; };
    // The sign of zero decides the direction: "-0" gives "0 quarters ago", although "-0" days
    // reads "in 0 days" in the table above. With "auto", 1.5 has no word of its own and stays
    // numeric. Numbers are grouped and rounded to three decimals, so 1234.56789 becomes 1,234.568.
    const Case cases[] = {
        {"1", R"({"numeric":"auto"})", "next quarter"},
        {"1", R"({"numeric":"auto","style":"short"})", "next qtr."},
        {"0", R"({"numeric":"auto"})", "this quarter"},
        {"-1", R"({"numeric":"auto"})", "last quarter"},
        {"2", "{}", "in 2 quarters"},
        {"2", R"({"style":"short"})", "in 2 qtrs."},
        {"2", R"({"style":"narrow"})", "in 2q"},
        {"-1", "{}", "1 quarter ago"},
        {"-1", R"({"style":"short"})", "1 qtr. ago"},
        {"-0", "{}", "0 quarters ago"},
        {"1.5", "{}", "in 1.5 quarters"},
        {"1.5", R"({"numeric":"auto"})", "in 1.5 quarters"},
        {"1234.56789", "{}", "in 1,234.568 quarters"},
    };
    for (const auto& c : cases) {
        // The locale is en-GB, so the wording must hold for English beyond en-US.
        const std::string request =
            std::string(R"({"kind":"relative","unit":"quarter","locale":"en-GB","value":)") + c.value + R"(,"opts":)" + c.opts + "}";
        EXPECT_EQ(call(request), c.text) << request;
    }
}
