// The validator script: its context, the build that loads bundle and glue, the host functions the
// script calls back, and the bounded calls into it.
#include <charconv>
#include <cmath>
#include <limits>

#include "WidgetSandbox/validation/TrustedValidator.h"
#include "WidgetSandbox/validation/TrustedValidatorCalls.h"
#include "platform/Text.h"

namespace bw {

namespace {

// Each global forwards to a method of __bwValidator, giving the host one flat name per call. The
// arrows look the object up when they run, not when the glue is evaluated. Ids arrive as strings,
// hence Number(id), and isCanvas is turned into 1 or 0 for the numeric test in canvasBatchAllowed.
// markLoaded and create return '' so they yield a string, and setPolicy tolerates a bundle that
// lacks the method.
constexpr std::string_view glue =
    "globalThis.__v_processOps = (j) => __bwValidator.processOps(j);\n"
    "globalThis.__v_validateQuery = (j) => __bwValidator.validateQuery(j);\n"
    "globalThis.__v_validateListen = (j) => __bwValidator.validateListen(j);\n"
    "globalThis.__v_validatePreventDefault = (j) => __bwValidator.validatePreventDefault(j);\n"
    "globalThis.__v_validateAnim = (j) => __bwValidator.validateAnim(j);\n"
    "globalThis.__v_setTheme = (t) => __bwValidator.setTheme(t);\n"
    "globalThis.__v_nativeScrolling = (v) => __bwValidator.setNativeScrolling(v);\n"
    "globalThis.__v_rewriteMediaQuery = (q) => __bwValidator.rewriteMediaQuery(q);\n"
    "globalThis.__v_nodeCount = () => __bwValidator.nodeCount();\n"
    "globalThis.__v_markLoaded = () => { __bwValidator.markLoaded(); return ''; };\n"
    "globalThis.__v_isCanvas = (id) => __bwValidator.isCanvas(Number(id)) ? 1 : 0;\n"
    "globalThis.__v_create = (t) => { __bwValidator.create(t); return ''; };\n"
    "globalThis.__v_tables = () => __bwValidator.tables();\n"
    "globalThis.__v_setPolicy = (p) => __bwValidator.setPolicy ? __bwValidator.setPolicy(p) : '';\n"
    "globalThis.__v_warmCss = (j) => __bwValidator.warmStylesheets(j);\n"
    "globalThis.__v_native = (f) => __bwValidator.native(f);\n"
    "globalThis.__v_cssProp = (n, v) => __bwValidator.cssProp(n, v);\n"
    "globalThis.__v_cssAttr = (v) => __bwValidator.cssAttr(v);\n"
    "globalThis.__v_cssValue = (v, w) => __bwValidator.cssValue(v, w);\n"
    "globalThis.__v_cssSheet = (t) => __bwValidator.cssSheet(t);\n"
    "globalThis.__v_canvasCmds = (j) => __bwValidator.canvasCmds(j);";

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<int64_t> strictInteger(std::string_view text) {
    // from_chars takes a minus but not a plus, so the plus is removed by hand. "+5" gives 5, while
    // "+-5" must be refused here because the rest would otherwise parse as -5.
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the end of the text rejects trailing characters: "12a" stops after 12 and fails.
    // Values beyond 64 bits come back as an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A "+" answer accepts the property with the rest as its value.
std::optional<std::string> plusAnswer(const std::string& answer) {
    // "+red" gives "red". A bare "+" gives an empty string, which still counts as accepted, unlike
    // nullopt.
    if (answer.empty() || answer.front() != '+') return std::nullopt;
    return answer.substr(1);
}

}  // namespace

std::string_view TrustedValidator::glueScript() { return glue; }

// The callbacks hold a weak pointer because this object owns the context that stores them; a
// shared one would form a cycle and keep both alive. weak_from_this works only once a shared_ptr
// owns the object, so this cannot run from the constructor.
void TrustedValidator::registerHostFunctions() {
    std::weak_ptr<TrustedValidator> weak = weak_from_this();
    js_->registerFunction("__bwNode", [weak](const std::vector<std::string>& arguments) {
        auto self = weak.lock();
        if (!self) return HostReturn::string("");
        return self->nodeQuery(arguments);
    });
    js_->registerFunction("__diag", [weak](const std::vector<std::string>& arguments) {
        if (auto self = weak.lock()) self->scriptDiagnostic(arguments);
        return HostReturn::undefined();
    });
}

// Lets the script ask for the tag of a node in the native model. No model, a malformed id and an
// unknown node all answer the empty string, so the script cannot tell them apart.
HostReturn TrustedValidator::nodeQuery(const std::vector<std::string>& arguments) {
    if (!native_) return HostReturn::string("");
    auto id = strictInteger(arguments.empty() ? std::string_view() : std::string_view(arguments[0]));
    if (!id) return HostReturn::string("");
    auto tag = native_->renderedTag(*id);
    return HostReturn::string(tag ? *tag : std::string());
}

// The first "limit" message is kept as the stop reason and later ones do not replace it, though
// they are still counted and reported. Once it is set, renderOnThread answers none for each batch.
// Missing arguments are read as empty strings.
void TrustedValidator::scriptDiagnostic(const std::vector<std::string>& arguments) {
    ++oracleDiagnostics_;
    std::string code = arguments.size() > 0 ? arguments[0] : std::string();
    std::string message = arguments.size() > 1 ? arguments[1] : std::string();
    if (code == "limit" && !scriptStop_) scriptStop_ = message;
    diag(code, message);
}

Expected<JSResult, QuickJSError> TrustedValidator::bounded(
    const std::function<Expected<JSResult, QuickJSError>()>& run) {
    // The script is ours but its input is hostile: a call that runs away is interrupted, so a caller
    // waiting on this thread always gets an answer.
    js_->setInterrupted(false);
    // The deadline is an absolute uptime, so it is set anew for each run. Afterwards it goes back
    // to infinity, and the interrupt flag is cleared on both sides so that one stopped call does
    // not end the next.
    js_->setDeadline(systemUptime() + scriptTimeLimit());
    auto result = run();
    js_->setDeadline(std::numeric_limits<double>::infinity());
    js_->setInterrupted(false);
    return result;
}

// Keeps the error and the typed result, for callers that need a number or must tell failure from
// an empty answer. callOnThread builds on it and flattens both to a string.
Expected<JSResult, QuickJSError> TrustedValidator::callDirect(const std::string& name,
                                                               const std::vector<std::string>& arguments) {
    return bounded([&] { return js_->call(name, arguments); });
}

// No context, a failed call and a result that is not a string all come back empty; only the failed
// call is reported. Callers choose what empty means, such as "[]" or nullopt.
std::string TrustedValidator::callOnThread(const std::string& name, const std::vector<std::string>& arguments) {
    if (!js_) return {};
    auto result = callDirect(name, arguments);
    if (!result) {
        diag("validator-error", name + ": " + result.error().description());
        return {};
    }
    return result.value().string().value_or(std::string());
}

// Order matters: a refused bundle ends the build before a context exists, host functions are
// registered before bundle code runs, and __v_create needs both the bundle's object and the glue
// that names it. Each script step runs through bounded, so loading has a time limit too.
Expected<void, TrustedValidator::BuildError> TrustedValidator::build(std::string_view theme,
                                                                     const SandboxResources& resources) {
    if (const auto& refusal = resources.refusal()) {
        diag("bundle-mismatch", *refusal);
        return unexpected(BuildError(BundleStamp::Refused{*refusal}));
    }
    js_ = std::make_unique<QuickJSContext>(memoryLimit, stackLimit, QuickJSBackend::native);
    registerHostFunctions();
    bool fromBytecode = false;
    if (const auto& bytecode = resources.validatorBytecode()) {
        // Bytecode that fails to load is not fatal: it is reported and the source is evaluated in
        // the same context. Only a failure of the source ends the build.
        auto loaded = bounded([&] { return js_->evaluateBytecode(*bytecode, resources.validatorBundle()); });
        if (loaded) {
            fromBytecode = true;
        } else {
            diag("bytecode",
                 "validator-bundle.js: falling back to source \u2014 " + firstNonEmptyLine(loaded.error().description()));
        }
    }
    if (!fromBytecode) {
        auto loaded = bounded([&] { return js_->evaluate(resources.validatorBundle(), "validator-bundle.js"); });
        if (!loaded) return unexpected(BuildError(loaded.error()));
    }
    auto glued = bounded([&] { return js_->evaluate(std::string(glue), "validator-glue.js"); });
    if (!glued) return unexpected(BuildError(glued.error()));
    auto created = callDirect("__v_create", {std::string(theme)});
    if (!created) return unexpected(BuildError(created.error()));
    js_->collectGarbage();
    // Written last and under the lock, so bundleSource_ is set only after a build that succeeded
    // in full.
    std::lock_guard lock(sourceLock_);
    bundleSource_ = fromBytecode ? "bytecode" : "source";
    return {};
}

// This and the css and canvas calls below go straight to the script with no waited hop, so they
// run on the calling thread, which has to be the validator's.
std::string TrustedValidator::cssSheet(std::string_view sheet) {
    return callOnThread("__v_cssSheet", {std::string(sheet)});
}

std::string TrustedValidator::cssAttr(std::string_view value) {
    return callOnThread("__v_cssAttr", {std::string(value)});
}

// Depends on the "+" convention to keep an accepted empty value apart from a refusal, which a
// plain string could not do.
std::optional<std::string> TrustedValidator::cssProp(std::string_view name, std::string_view value) {
    return plusAnswer(callOnThread("__v_cssProp", {std::string(name), std::string(value)}));
}

std::optional<std::string> TrustedValidator::cssValue(std::string_view value, std::string_view context) {
    return plusAnswer(callOnThread("__v_cssValue", {std::string(value), std::string(context)}));
}

std::string TrustedValidator::canvasCmds(std::string_view commandsJSON) {
    std::string answer = callOnThread("__v_canvasCmds", {std::string(commandsJSON)});
    return answer.empty() ? "[]" : answer;
}

// The native model's count is used whenever it exists, without asking the script. A missing
// context or a failed call counts 0.
int64_t TrustedValidator::nodeCountOnThread() {
    if (native_) return static_cast<int64_t>(native_->nodeCount());
    if (!js_) return 0;
    auto result = callDirect("__v_nodeCount", {});
    if (!result) return 0;
    auto number = result.value().number();
    // Not finite or outside the 64-bit range counts 0: the conversion would be undefined.
    if (!number || !std::isfinite(*number) || std::fabs(*number) >= 9.2e18) return 0;
    // The 9.2e18 bound lies just under 2^63, about 9.223e18, so whatever gets here fits; a
    // fraction is cut toward zero.
    return static_cast<int64_t>(std::trunc(*number));
}

}  // namespace bw
