// Installs a validator maker that makes the trusted validator through the given maker (the
// process's default) and keeps the last one made, so a test can look inside it. The hosting settings
// in force before come back when the capture ends.
#pragma once

#include <memory>
#include <string_view>

#include "WidgetSandbox/hosting/host/HostingSettings.h"
#include "WidgetSandbox/hosting/host/TrustedWidgetValidator.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"
#include "platform/ProcessSettings.h"

namespace bw::test {

class TrustedValidatorCapture {
public:
    explicit TrustedValidatorCapture(WidgetValidatorMaker trustedMaker)
        : settings_(capturing(std::move(trustedMaker))) {}
    TrustedValidatorCapture(const TrustedValidatorCapture&) = delete;
    TrustedValidatorCapture& operator=(const TrustedValidatorCapture&) = delete;

    // The last validator made; set on the thread that makes the host.
    std::shared_ptr<TrustedWidgetValidator> made;

private:
    // The hosting settings in force with the capturing maker.
    HostingSettings capturing(WidgetValidatorMaker trustedMaker) {
        HostingSettings settings = *ProcessSettings<HostingSettings>::current();
        settings.validatorMaker = [this, trustedMaker = std::move(trustedMaker)](
                                      std::string_view theme, std::shared_ptr<const SandboxResources> resources,
                                      std::shared_ptr<JSThread> thread, WidgetValidator::Diagnostic onDiag) {
            made = std::dynamic_pointer_cast<TrustedWidgetValidator>(
                trustedMaker(theme, std::move(resources), std::move(thread), std::move(onDiag)));
            return std::shared_ptr<WidgetValidator>(made);
        };
        return settings;
    }

    SettingsScope<HostingSettings> settings_;
};

}  // namespace bw::test
