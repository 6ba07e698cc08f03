// A native validator over the recommended tables with a scripted stand-in for the validator
// script, and the diagnostics it sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "WidgetSandbox/validation/NativeValidator.h"

namespace bw::test {

// Answers the native validator's questions with simple substring rules. Tests can replace prop,
// sheet and canvas to script other verdicts; cssAttr and cssValue keep their fixed rules.
struct FakeOracle : NativeValidatorOracle {
    // nullopt refuses the declaration; a string is the value to use, which may differ from the one
    // passed in.
    std::function<std::optional<std::string>(std::string_view, std::string_view)> prop =
        [](std::string_view, std::string_view value) -> std::optional<std::string> {
        if (value.find("url(") != std::string_view::npos) return std::nullopt;
        return std::string(value);
    };
    std::function<std::string(std::string_view)> sheet = [](std::string_view s) { return std::string(s); };
    std::function<std::string(std::string_view)> canvas = [](std::string_view c) { return std::string(c); };
    // Handed out unchanged by scriptStop, so setting it makes the script side look stopped.
    std::optional<std::string> stop;
    int64_t diagnostics = 0;
    // Counted before the replaceable function runs, so a replaced one is counted too.
    int propCalls = 0, sheetCalls = 0, canvasCalls = 0;

    std::string cssSheet(std::string_view s) override {
        ++sheetCalls;
        return sheet(s);
    }
    // There is no optional here, so a refusal is the empty string and the whole attribute value is
    // lost, not just the url() part.
    std::string cssAttr(std::string_view v) override {
        return v.find("url(") == std::string_view::npos ? std::string(v) : std::string();
    }
    std::optional<std::string> cssProp(std::string_view n, std::string_view v) override {
        ++propCalls;
        return prop(n, v);
    }
    std::optional<std::string> cssValue(std::string_view v, std::string_view) override {
        if (v.find("url(") != std::string_view::npos || v.find("javascript") != std::string_view::npos)
            return std::nullopt;
        return std::string(v);
    }
    std::string canvasCmds(std::string_view c) override {
        ++canvasCalls;
        return canvas(c);
    }
    std::optional<std::string> scriptStop() const override { return stop; }
    int64_t oracleDiagnostics() const override { return diagnostics; }
};

class ValidatorFixture : public ::testing::Test {
protected:
    void SetUp() override { make(recommendedValidatorTables()); }

    // Can be called again in a test to start over with changed tables. The oracle is kept, so its
    // counters and replaced functions carry over to the new validator.
    void make(NativeValidatorTables t, bool loaded = true) {
        tables = std::move(t);
        validator = std::make_unique<NativeValidator>(tables, oracle, [this](std::string_view c, std::string_view m) {
            diags.emplace_back(std::string(c), std::string(m));
        });
        // The clock reads now at each call, so a test moves time by assigning to the field.
        validator->setClock([this] { return now; });
        validator->setLoading(!loaded);
        // Drops whatever was reported while setting up.
        diags.clear();
    }

    std::vector<WidgetOp> run(const std::string& json) {
        auto parsed = JSONValue::parse(json);
        // A non-fatal check, since the fatal kind can't be used in a function that returns a
        // value; bad JSON fails the test and yields no ops.
        EXPECT_TRUE(parsed) << json;
        return parsed ? validator->processOpsBatch(*parsed) : std::vector<WidgetOp>();
    }
    std::string runJSON(const std::string& json) { return WidgetOp::json(run(json)); }

    // html 2, head 3 and body 4, adopted and placed under the document.
    void boot() {
        run(R"([{"op":"el","id":2,"tag":"html"},{"op":"el","id":3,"tag":"head"},{"op":"el","id":4,"tag":"body"},)"
            R"({"op":"ins","id":2,"parent":1,"before":null},{"op":"ins","id":3,"parent":2,"before":null},)"
            R"({"op":"ins","id":4,"parent":2,"before":null}])");
        diags.clear();
    }

    int count(std::string_view code) const {
        int n = 0;
        for (const auto& d : diags) n += d.first == code;
        return n;
    }
    // Joins the messages of one code in the order sent: a and b give a|b, and no match gives an
    // empty string.
    std::string messages(std::string_view code) const {
        std::string all;
        for (const auto& d : diags)
            if (d.first == code) all += (all.empty() ? "" : "|") + d.second;
        return all;
    }

    std::shared_ptr<FakeOracle> oracle = std::make_shared<FakeOracle>();
    NativeValidatorTables tables;
    std::unique_ptr<NativeValidator> validator;
    std::vector<std::pair<std::string, std::string>> diags;
    double now = 1000;
};

}  // namespace bw::test
