// Queries, listener and preventDefault lists, animations, themes and the validator's state.
#include "WidgetSandbox/validation/RenderGuards.h"
#include "WidgetSandbox/validation/TrustedValidator.h"
#include "WidgetSandbox/validation/TrustedValidatorCalls.h"
#include "platform/Text.h"

namespace bw {

// An empty script answer becomes nullopt, which therefore covers a rejected query, a failed call
// and an ended thread alike.
std::optional<std::string> TrustedValidator::validateQuery(std::string_view query) {
    using Answer = std::optional<std::string>;
    return waited<Answer>(
        [this, query] {
            return metered<Answer>([&]() -> Answer {
                std::string answer = callOnThread("__v_validateQuery", {std::string(query)});
                if (answer.empty()) return std::nullopt;
                return answer;
            });
        },
        std::nullopt);
}

namespace {

// A list answer: the empty text means an empty list.
std::string listOrEmpty(std::string answer) { return answer.empty() ? std::string("[]") : answer; }

}  // namespace

std::string TrustedValidator::validateListen(std::string_view list) {
    return waited<std::string>(
        [this, list] {
            return metered<std::string>([&] { return listOrEmpty(callOnThread("__v_validateListen", {std::string(list)})); });
        },
        "[]");
}

std::string TrustedValidator::validatePreventDefault(std::string_view list) {
    return waited<std::string>(
        [this, list] {
            return metered<std::string>(
                [&] { return listOrEmpty(callOnThread("__v_validatePreventDefault", {std::string(list)})); });
        },
        "[]");
}

// Oversized batches are turned away on the calling thread, before any hop to the validator. The
// native model checks the records if there is one, otherwise the script does.
std::string TrustedValidator::validateAnim(std::string_view batch) {
    // UTF-8 never takes fewer bytes than UTF-16 takes units, so a byte size within the limit
    // settles it and the slower count is skipped. Text of "é" alone is 2 bytes but 1 unit, which
    // is why a large byte size by itself does not refuse.
    if (batch.size() > static_cast<size_t>(maxAnimUnits) && utf16Length(batch) > static_cast<size_t>(maxAnimUnits))
        return "[]";
    return waited<std::string>(
        [this, batch] {
            return metered<std::string>([&]() -> std::string {
                if (native_) {
                    auto parsed = JSONValue::parse(batch);
                    if (!parsed) {
                        diag("protocol-violation", "anim batch is not valid JSON");
                        return "[]";
                    }
                    std::string out;
                    native_->validateAnimRecords(*parsed).write(out);
                    return repairedUTF8(out);
                }
                return listOrEmpty(callOnThread("__v_validateAnim", {std::string(batch)}));
            });
        },
        "[]");
}

std::string TrustedValidator::rewriteMediaQuery(std::string_view query) {
    // A rewrite that failed answers nothing, and an empty query would match everything.
    return RenderGuards::usableMediaQuery(waited<std::string>(
        [this, query] {
            return metered<std::string>([&] { return callOnThread("__v_rewriteMediaQuery", {std::string(query)}); });
        },
        ""));
}

// The script is told the theme in both modes. With the native model its answer is then discarded
// and the ops from restyleAll are returned; without it the script's own ops are.
std::string TrustedValidator::setTheme(std::string_view theme) {
    return waited<std::string>(
        [this, theme]() -> std::string {
            std::string answer = callOnThread("__v_setTheme", {std::string(theme)});
            if (answer.empty()) answer = "[]";
            if (native_) {
                auto ops = native_->restyleAll();
                if (ops.empty()) return "[]";
                return restoreIcons(WidgetOp::json(ops));
            }
            return restoreIcons(std::move(answer));
        },
        "[]");
}

int64_t TrustedValidator::nodeCount() {
    return waited<int64_t>([this] { return nodeCountOnThread(); }, 0);
}

// A native stop reason takes precedence over the one recorded from the script. An ended thread
// also answers nullopt, the same as no stop.
std::optional<std::string> TrustedValidator::stopped() {
    using Reason = std::optional<std::string>;
    return waited<Reason>(
        [this]() -> Reason {
            if (native_ && native_->stopReason()) return native_->stopReason();
            return scriptStop_;
        },
        std::nullopt);
}

// The bool exists only because waited needs a result type; it is ignored. Since waited blocks,
// both the script and the native model have been told by the time this returns.
void TrustedValidator::markLoaded() {
    waited<bool>(
        [this] {
            loaded_ = true;
            callOnThread("__v_markLoaded", {});
            if (native_) native_->setLoading(false);
            return true;
        },
        false);
}

// Fire and forget: the work is posted and its answer dropped, so the caller does not wait. The
// sheets are serialized here and the text moved into the task, which then does not depend on the
// caller's vector.
void TrustedValidator::warmStylesheets(const std::vector<std::string>& sheets) {
    if (sheets.empty()) return;
    JSONValue::Array array;
    array.reserve(sheets.size());
    for (const std::string& sheet : sheets) {
        // One sheet that is not valid UTF-8 cancels warming for the whole list, not just for
        // itself.
        if (!isValidUTF8(sheet)) return;  // not writable as JSON text
        array.push_back(JSONValue::string(sheet));
    }
    std::string text;
    JSONValue::array(std::move(array)).write(text);
    posted([text = std::move(text)](TrustedValidator& self) { self.callOnThread("__v_warmCss", {text}); });
}

}  // namespace bw
