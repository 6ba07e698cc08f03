/*
 * Loads the script texts and optional bytecode from a bundle folder, or takes them from the
 * caller, and then checks the version stamps of the texts. A text that cannot be loaded from the
 * folder ends the process, while absent bytecode is just left empty. A failed stamp check does
 * neither: it is stored as the refusal, which users of the object have to look at before running a
 * script. Both constructors finish with that check, since it reads all three texts.
 */
#include "WidgetSandbox/engine/SandboxResources.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "WidgetSandbox/engine/BundleStamp.h"
#include "platform/Text.h"

namespace bw {

namespace {

constexpr const char* subdirectory = "WidgetJS";

// No value means the file could not be read; an empty file gives an empty string. Binary mode
// keeps the bytes as they are.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Never returns, so requiredText can use its text without a further check.
[[noreturn]] void missingResource(const std::string& name) {
    std::string message = std::string("WidgetSandbox: missing resource ") + subdirectory + "/" + name +
                          " (build the script bundles with " + std::string(BundleStamp::rebuildCommand) + ")\n";
    std::fputs(message.c_str(), stderr);
    std::abort();
}

std::string requiredText(const std::filesystem::path& bundle, const std::string& name) {
    auto text = readFile(bundle / subdirectory / name);
    if (!text || !isValidUTF8(*text)) missingResource(name);
    // Moves the string out of the optional; returning *text alone would copy the whole bundle.
    return std::move(*text);
}

// An empty file still counts as present and gives an empty vector, not a missing value.
std::optional<SandboxResources::Bytes> optionalBytes(const std::filesystem::path& bundle, const std::string& name) {
    auto bytes = readFile(bundle / subdirectory / name);
    if (!bytes) return std::nullopt;
    return SandboxResources::Bytes(bytes->begin(), bytes->end());
}

}  // namespace

SandboxResources::SandboxResources(std::string sandboxBundle, std::string rendererBundle, std::string validatorBundle,
                                   std::optional<Bytes> sandboxBytecode, std::optional<Bytes> validatorBytecode)
    : sandboxBundle_(std::move(sandboxBundle)),
      rendererBundle_(std::move(rendererBundle)),
      validatorBundle_(std::move(validatorBundle)),
      sandboxBytecode_(std::move(sandboxBytecode)),
      validatorBytecode_(std::move(validatorBytecode)) {
    computeRefusal();
}

SandboxResources::SandboxResources(const std::optional<std::filesystem::path>& bundle) {
    std::filesystem::path folder = bundle ? *bundle : packageBundlePath();
    sandboxBundle_ = requiredText(folder, "sandbox-bundle.js");
    rendererBundle_ = requiredText(folder, "renderer-bundle.js");
    validatorBundle_ = requiredText(folder, "validator-bundle.js");
    sandboxBytecode_ = optionalBytes(folder, "sandbox-bundle.qbc");
    validatorBytecode_ = optionalBytes(folder, "validator-bundle.qbc");
    computeRefusal();
}

void SandboxResources::computeRefusal() {
    // The first mismatch is kept and the later checks are skipped: if the validator and the
    // renderer both fail, the refusal is the validator's.
    refusal_ = BundleStamp::refusal(sandboxBundle_, "sandbox-bundle.js");
    if (!refusal_) refusal_ = BundleStamp::refusal(validatorBundle_, "validator-bundle.js");
    if (!refusal_) refusal_ = BundleStamp::refusal(rendererBundle_, "renderer-bundle.js");
}

std::shared_ptr<const SandboxResources> SandboxResources::shared() {
    // The language runs this initialisation once even when several threads arrive together; the
    // others wait for the load.
    static const std::shared_ptr<const SandboxResources> instance = std::make_shared<const SandboxResources>();
    return instance;
}

std::filesystem::path SandboxResources::packageBundlePath() {
    // A variable set to an empty string counts as unset.
    if (const char* override = std::getenv(bundleOverrideVariable); override && *override) return override;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the current directory stands in for the executable's. An
    // executable in /opt/app/bin gives /opt/app/bin/../Resources/ followed by the bundle name;
    // whether that folder exists is not checked here.
    std::filesystem::path dir = error ? std::filesystem::current_path(error) : executable.parent_path();
    return dir / ".." / "Resources" / bundleName;
}

}  // namespace bw
