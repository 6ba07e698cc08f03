// The three script bundles the widget engine runs but does not contain, their optional bytecode,
// and the verdict of the version-stamp check over the three texts. One instance per process,
// shared by every engine, validator and renderer; immutable after creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bw {

class SandboxResources {
public:
    using Bytes = std::vector<uint8_t>;

    // The bundles come from elsewhere; the refusal is computed here.
    SandboxResources(std::string sandboxBundle, std::string rendererBundle, std::string validatorBundle,
                     std::optional<Bytes> sandboxBytecode, std::optional<Bytes> validatorBytecode);

    // Loads "WidgetJS/*" from the bundle folder (the package's own when none is given). A required
    // text that is missing or not UTF-8 stops the process: without its bundles it cannot run widgets.
    explicit SandboxResources(const std::optional<std::filesystem::path>& bundle = std::nullopt);

    SandboxResources(const SandboxResources&) = delete;
    SandboxResources& operator=(const SandboxResources&) = delete;

    // Loaded from the package's bundle on first use, once per process.
    static std::shared_ptr<const SandboxResources> shared();

    // The package's resource bundle: "$BW_WIDGET_BUNDLE" when set, else
    // "<executable dir>/../Resources/WidgetSandbox_WidgetSandbox.bundle".
    static std::filesystem::path packageBundlePath();
    static constexpr const char* bundleName = "WidgetSandbox_WidgetSandbox.bundle";
    static constexpr const char* bundleOverrideVariable = "BW_WIDGET_BUNDLE";

    const std::string& sandboxBundle() const { return sandboxBundle_; }
    const std::string& rendererBundle() const { return rendererBundle_; }
    const std::string& validatorBundle() const { return validatorBundle_; }
    const std::optional<Bytes>& sandboxBytecode() const { return sandboxBytecode_; }
    const std::optional<Bytes>& validatorBytecode() const { return validatorBytecode_; }
    // Why the bundles must not be run (a version-stamp mismatch); none when they match.
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    void computeRefusal();

    std::string sandboxBundle_;
    std::string rendererBundle_;
    std::string validatorBundle_;
    std::optional<Bytes> sandboxBytecode_;
    std::optional<Bytes> validatorBytecode_;
    std::optional<std::string> refusal_;
};

}  // namespace bw
