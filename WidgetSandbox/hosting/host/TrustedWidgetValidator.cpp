/*
 * Adapts a TrustedValidator to the interface hosts program against. Settings, resets and queries
 * are forwarded unchanged and their answers returned as they come. Only the two batch calls do
 * more: their result passes through `handedOver`, which moves it into the host's batch type. The
 * adapter keeps no state beyond the shared pointer, so whoever else holds the same validator sees
 * the effects of these calls.
 */
#include "WidgetSandbox/hosting/host/TrustedWidgetValidator.h"

#include <utility>

namespace bw {

namespace {
// Takes the batch by value so its payload can be moved rather than copied. At most one payload is
// filled: a json batch arrives with its text and no ops, an ops batch with its records and empty
// text.
ValidatedBatch handedOver(TrustedValidator::RenderBatch batch) {
    using From = TrustedValidator::RenderBatch::Kind;
    switch (batch.kind) {
        case From::json:
            return {ValidatedBatch::Kind::json, std::move(batch.json), {}};
        case From::ops:
            return {ValidatedBatch::Kind::ops, {}, std::move(batch.ops)};
        // Leaves the switch for the value-initialised batch below, which also covers a kind value
        // not listed here.
        case From::empty:
            break;
    }
    return {};
}
}  // namespace

// The pointer must not be null, since the forwarding methods dereference it unchecked. The member
// is const, so an adapter keeps the same validator for life.
TrustedWidgetValidator::TrustedWidgetValidator(std::shared_ptr<TrustedValidator> validator)
    : validator_(std::move(validator)) {}

WidgetValidatorMaker TrustedWidgetValidator::maker() {
    // Captures nothing, so copies of the maker are interchangeable and each call wraps a
    // separately requested validator.
    return [](std::string_view theme, std::shared_ptr<const SandboxResources> resources,
              std::shared_ptr<JSThread> thread, Diagnostic onDiag) -> std::shared_ptr<WidgetValidator> {
        return std::make_shared<TrustedWidgetValidator>(
            TrustedValidator::background(theme, std::move(resources), std::move(thread), std::move(onDiag)));
    };
}

void TrustedWidgetValidator::setOnDiag(Diagnostic onDiag) { validator_->setOnDiag(std::move(onDiag)); }
void TrustedWidgetValidator::setAssetResolver(AssetResolver resolver) {
    validator_->setAssetResolver(std::move(resolver));
}
void TrustedWidgetValidator::setPolicy(SandboxPolicy policy) { validator_->setPolicy(policy); }
void TrustedWidgetValidator::setCpuSink(CpuSink sink) { validator_->setCpuSink(std::move(sink)); }
void TrustedWidgetValidator::warmStylesheets(const std::vector<std::string>& sheets) {
    validator_->warmStylesheets(sheets);
}
void TrustedWidgetValidator::useNativeModel(bool on) { validator_->useNativeModel(on); }
void TrustedWidgetValidator::reset(std::string_view theme) { validator_->reset(theme); }

ValidatedBatch TrustedWidgetValidator::processOpsForRenderer(std::string_view ops, const StagedCanvasBatches& canvas,
                                                             bool typed) {
    // `typed` is passed through, but the kind of the returned batch decides which payload is
    // handed over, not the flag.
    return handedOver(validator_->processOpsForRenderer(ops, canvas, typed));
}
ValidatedBatch TrustedWidgetValidator::processBinary(const BinaryOpsPayload& payload,
                                                     const StagedCanvasBatches& canvas, bool typed) {
    return handedOver(validator_->processBinary(payload, canvas, typed));
}
int64_t TrustedWidgetValidator::nodeCount() { return validator_->nodeCount(); }
std::optional<std::string> TrustedWidgetValidator::stopped() { return validator_->stopped(); }

std::optional<std::string> TrustedWidgetValidator::validateQuery(std::string_view query) {
    return validator_->validateQuery(query);
}
std::string TrustedWidgetValidator::validateListen(std::string_view list) { return validator_->validateListen(list); }
std::string TrustedWidgetValidator::validatePreventDefault(std::string_view list) {
    return validator_->validatePreventDefault(list);
}
std::string TrustedWidgetValidator::validateAnim(std::string_view batch) { return validator_->validateAnim(batch); }
std::string TrustedWidgetValidator::rewriteMediaQuery(std::string_view query) {
    return validator_->rewriteMediaQuery(query);
}
std::string TrustedWidgetValidator::setTheme(std::string_view theme) { return validator_->setTheme(theme); }
void TrustedWidgetValidator::markLoaded() { validator_->markLoaded(); }

}  // namespace bw
