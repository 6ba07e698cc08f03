// The trusted validator serving as a host's validator: every call goes straight to it, and its
// render batches are handed over as the host's own batch type.
#pragma once

#include <memory>

#include "WidgetSandbox/hosting/host/WidgetValidator.h"
#include "WidgetSandbox/validation/TrustedValidator.h"

namespace bw {

class TrustedWidgetValidator final : public WidgetValidator {
public:
    explicit TrustedWidgetValidator(std::shared_ptr<TrustedValidator> validator);

    // The process's default maker: a trusted validator that loads its bundle in the background.
    static WidgetValidatorMaker maker();

    const std::shared_ptr<TrustedValidator>& trusted() const { return validator_; }

    const std::shared_ptr<JSThread>& thread() const override { return validator_->thread(); }
    void setOnDiag(Diagnostic onDiag) override;

    void setAssetResolver(AssetResolver resolver) override;
    void setPolicy(SandboxPolicy policy) override;
    void setCpuSink(CpuSink sink) override;
    void warmStylesheets(const std::vector<std::string>& sheets) override;
    void useNativeModel(bool on) override;
    void reset(std::string_view theme) override;

    ValidatedBatch processOpsForRenderer(std::string_view ops, const StagedCanvasBatches& canvas,
                                         bool typed) override;
    ValidatedBatch processBinary(const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas,
                                 bool typed) override;
    int64_t nodeCount() override;
    std::optional<std::string> stopped() override;

    std::optional<std::string> validateQuery(std::string_view query) override;
    std::string validateListen(std::string_view list) override;
    std::string validatePreventDefault(std::string_view list) override;
    std::string validateAnim(std::string_view batch) override;
    std::string rewriteMediaQuery(std::string_view query) override;
    std::string setTheme(std::string_view theme) override;
    void markLoaded() override;

private:
    const std::shared_ptr<TrustedValidator> validator_;
};

}  // namespace bw
