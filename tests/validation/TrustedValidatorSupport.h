// Trusted validators over small stand-in validator scripts, the diagnostics they sent and the
// script calls they made.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/validation/TrustedValidator.h"

namespace bw::test {

// The ops of an empty document: html, head and body.
inline const std::string bootOps =
    R"([{"op":"el","id":2,"tag":"html"},{"op":"el","id":3,"tag":"head"},{"op":"el","id":4,"tag":"body"},)"
    R"({"op":"ins","id":2,"parent":1,"before":null},{"op":"ins","id":3,"parent":2,"before":null},)"
    R"({"op":"ins","id":4,"parent":2,"before":null}])";

// A stand-in bundle: every method logs its call in `calls` and answers like a permissive script.
// `overrides` is script text run after the object is made (e.g. "V.validateQuery = (j) => '';").
// rewriteMediaQuery("calls") answers the log as JSON, without logging itself.
inline std::string standInBundle(const std::string& overrides = "") {
    return BundleStamp::glue().line() + "\n" + R"JS(
var calls = [];
var last = "";
var log = (name, args) => calls.push(name + "(" + Array.from(args).join(",") + ")");
var V = {};
for (const name of ["processOps", "validateQuery", "validateListen", "validatePreventDefault", "validateAnim",
    "setTheme", "setNativeScrolling", "nodeCount", "markLoaded", "isCanvas", "create", "tables", "setPolicy",
    "warmStylesheets", "native", "cssProp", "cssAttr", "cssValue", "cssSheet", "canvasCmds"]) {
  V[name] = function () { log(name, arguments); return this["_" + name] ? this["_" + name](...arguments) : ""; };
}
V._processOps = (j) => { last = j; return j; };
V._validateQuery = (j) => j;
V._validateListen = (j) => j;
V._nodeCount = () => 0;
V._isCanvas = () => true;
V._tables = () => __tablesText;
V._cssProp = (n, v) => "+" + v;
V._cssValue = (v) => "+" + v;
V._cssAttr = (v) => v;
V._cssSheet = (t) => t;
V._canvasCmds = (j) => j;
V.rewriteMediaQuery = (q) => q === "calls" ? JSON.stringify(calls) : q === "last" ? last : q;
globalThis.__bwValidator = V;
)JS" + overrides;
}

// The bundle text with the recommended tables for `__v_tables`.
inline std::string withTables(const std::string& bundle) {
    std::string tables(recommendedValidatorTablesJSON());
    return bundle + "\nvar __tablesText = " + tables + ";\n__tablesText = JSON.stringify(__tablesText);\n";
}

inline std::shared_ptr<const SandboxResources> resourcesWith(std::string validator,
                                                             std::optional<SandboxResources::Bytes> bytecode = {},
                                                             bool stamped = true) {
    std::string stamp = BundleStamp::glue().line() + "\n";
    std::string sandbox = stamped ? stamp : "/* widget-sandbox version=0.6.5 protocol=9 profile=1 sdk=1 */\n";
    return std::make_shared<SandboxResources>(sandbox, stamp, std::move(validator), std::nullopt, std::move(bytecode));
}

struct DiagLog {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> entries;

    TrustedValidator::Diagnostic sink() {
        return [this](std::string_view code, std::string_view message) {
            std::lock_guard guard(lock);
            entries.emplace_back(std::string(code), std::string(message));
        };
    }
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard guard(lock);
        return entries;
    }
    std::vector<std::string> messages(std::string_view code) {
        std::vector<std::string> found;
        for (const auto& [c, m] : all())
            if (c == code) found.push_back(m);
        return found;
    }
    void clear() {
        std::lock_guard guard(lock);
        entries.clear();
    }
};

// Returns once `thread` has run what was posted to it so far (a stopped thread has run all it will).
inline void waitForLeftovers(JSThread& thread) {
    try {
        thread.sync([] {});
    } catch (const JSThread::Stopped&) {
    }
}

// Drops the validator and waits until its thread has released the context it handed back, so leak
// checks at exit see nothing half freed.
inline void releaseAndWait(std::shared_ptr<TrustedValidator>& validator) {
    if (!validator) return;
    auto thread = validator->thread();
    validator.reset();
    waitForLeftovers(*thread);
}

class TrustedValidatorFixture : public ::testing::Test {
protected:
    // Waits until every validator thread the test used has run what its validators left it (their
    // contexts go back to their threads for release), so leak checks at exit see nothing half freed.
    void TearDown() override {
        for (const auto& thread : threads) waitForLeftovers(*thread);
        TrustedValidator::clearTablesCache();
    }

    std::shared_ptr<TrustedValidator> tracked(std::shared_ptr<TrustedValidator> validator) {
        if (validator) threads.push_back(validator->thread());
        return validator;
    }

    std::shared_ptr<TrustedValidator> make(const std::string& overrides = "") {
        TrustedValidator::clearTablesCache();
        auto made = TrustedValidator::create("light", resourcesWith(withTables(standInBundle(overrides))), nullptr,
                                             diags.sink());
        EXPECT_TRUE(made) << (made ? "" : TrustedValidator::describe(made.error()));
        return made ? tracked(made.value()) : nullptr;
    }

    // The script calls made so far, in order.
    static std::vector<std::string> calls(TrustedValidator& v) {
        std::string text = v.rewriteMediaQuery("calls");
        auto parsed = JSONValue::parse(text);
        std::vector<std::string> out;
        if (parsed && parsed->asArray())
            for (const auto& item : *parsed->asArray())
                if (item.asString()) out.push_back(*item.asString());
        return out;
    }
    static int countCalls(TrustedValidator& v, const std::string& call) {
        int n = 0;
        for (const auto& c : calls(v)) n += c == call;
        return n;
    }
    static int countCallsOf(TrustedValidator& v, const std::string& name) {
        int n = 0;
        for (const auto& c : calls(v)) n += c.rfind(name + "(", 0) == 0;
        return n;
    }

    DiagLog diags;
    std::vector<std::shared_ptr<JSThread>> threads;
};

}  // namespace bw::test
