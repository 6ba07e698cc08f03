/*
 * Checks that numberText writes doubles as JavaScript's String(x) does, first on fixed examples
 * and then against Node on 100000 values. The comparison passes each double's bits through a
 * temporary file to a small script, which prints one line per value in the same order. The test
 * then walks that output alongside the samples. It also parses each text with JSONValue to confirm
 * that it reads back as an equal number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "WidgetSandbox/runtime/json/NumberText.h"
#include "tests/RequiredSetup.h"

using bw::CanvasWords::numberText;

TEST(JsonNumberText, EcmaScriptForms) {
    struct Case { double x; const char* text; };
    // Plain digits are used from 1e-6 up to but not including 1e21, and exponent form outside that
    // range, so the cases sit on both sides of each limit.
    const Case cases[] = {
        {0.0, "0"}, {-0.0, "0"}, {100, "100"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
        {1.5, "1.5"}, {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"}, {0.001, "0.001"},
        {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {-2.5, "-2.5"}, {123e-20, "1.23e-18"},
        {4294967295.0, "4294967295"}, {9007199254740993.0, "9007199254740992"}, {2, "2"},
        {-1e21, "-1e+21"}, {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"}, {NAN, "NaN"}, {1.2345678901234567e21, "1.2345678901234568e+21"},
    };
    for (const auto& c : cases) EXPECT_EQ(numberText(c.x), c.text) << c.text;
}

namespace {

// The fixed seed gives the same random draws on every run, so a mismatch can be reproduced.
std::vector<double> sampleDoubles(size_t count) {
    std::vector<double> xs = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
                              1.7976931348623157e308, 1e21, 999999999999999900000.0, 1e-6, 1e-7, 0.1, 1.0 / 3};
    // The exponents run past both ends of the double range: the smallest powers become zero, the
    // largest become infinite and are filtered out.
    for (int e = -330; e <= 310; ++e) {
        for (double x : {std::pow(10.0, e), -1.5 * std::pow(10.0, e)})
            if (std::isfinite(x)) xs.push_back(x);
    }
    std::mt19937_64 rng(20261216);
    while (xs.size() < count) {
        const uint64_t bits = rng();
        double x;
        // The kind is chosen by the current size, so a rejected NaN or infinity is simply redrawn
        // as the same kind.
        switch (xs.size() % 4) {
        case 0:
        case 1:
            std::memcpy(&x, &bits, sizeof x);  // any bit pattern
            break;
        case 2:
            // The varying shift spreads the magnitudes; a shift of 0 can leave the top bit set and
            // so gives negative numbers.
            x = static_cast<double>(static_cast<int64_t>(bits >> (bits % 64)));  // integers of every size
            break;
        default:
            // For example, 123456 divided by 10^4 gives 12.3456.
            x = static_cast<double>(bits % 1000000) / std::pow(10.0, static_cast<int>(bits % 12));  // short decimals
        }
        if (std::isfinite(x)) xs.push_back(x);
    }
    return xs;
}

}  // namespace

// Differential check against a JavaScript engine's own String(x).
TEST(JsonNumberText, MatchesNodeOnManyDoubles) {
    BW_SKIP_UNLESS_SET_UP(std::system("node --version > /dev/null 2>&1") == 0, "node");
    const auto xs = sampleDoubles(100000);
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("numbertext-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto input = dir / "bits.txt";
    const auto script = dir / "print.js";
    {
        // Both streams must be closed, and so flushed, before node reads the files; the enclosing
        // block sees to that.
        std::ofstream out(input);
        for (double x : xs) {
            // Bits in hex carry the exact double, whereas decimal text would rely on the kind of
            // conversion being tested.
            uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            out << std::hex << bits << '\n';
        }
        std::ofstream js(script);
        js << "const lines = require('fs').readFileSync(process.argv[2], 'utf8').trim().split('\\n');\n"
              "const view = new DataView(new ArrayBuffer(8));\n"
              "const out = lines.map(h => { view.setBigUint64(0, BigInt('0x' + h)); return String(view.getFloat64(0)); });\n"
              "process.stdout.write(out.join('\\n') + '\\n');\n";
    }
    const std::string command = "node " + script.string() + " " + input.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) expected.append(buf, n);
    // A non-zero status means the script failed, and its output may then be incomplete.
    ASSERT_EQ(pclose(pipe), 0);
    std::filesystem::remove_all(dir);

    size_t pos = 0, mismatches = 0;
    for (double x : xs) {
        const size_t end = expected.find('\n', pos);
        // Too few output lines stop the test here; the script ends its last line with a newline,
        // so that one is found too.
        ASSERT_NE(end, std::string::npos);
        const std::string want = expected.substr(pos, end - pos);
        pos = end + 1;
        const std::string got = numberText(x);
        // Every mismatch is counted, but only the first ten are printed.
        if (got != want && ++mismatches <= 10) ADD_FAILURE() << "got " << got << " want " << want;
        // The JSON writer uses the same text, and it reads back to the same double.
        auto back = bw::JSONValue::parse(got);
        // -0 is written as "0" and comes back as +0, which passes because the two compare equal.
        if (!back || *back->asNumber() != x) ADD_FAILURE() << "does not round-trip: " << got;
    }
    EXPECT_EQ(mismatches, 0u);
}
