// A service bundle inside a client application directory:
//   <App>/Contents/XPCServices/<Name>.xpc/Contents/Info.json
//   <App>/Contents/XPCServices/<Name>.xpc/Contents/MacOS/<executable>
// Info.json is our own: {"bundleIdentifier": "...", "executable": "...", "entitlements": {...},
// optionally "addressSpaceLimit": bytes, "dataLimit": bytes (private writable memory, per process),
// "memoryLimit": bytes (the whole service, where a cgroup holds it; ServiceCgroup.h), "seccompProfile": "standard" or "files", and the seconds a
// process may live, "wallClockLimit", and stay without connections, "idleTimeLimit"}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "ipc/SeccompProfile.h"
#include "ipc/ServiceLog.h"
#include "platform/Expected.h"

namespace bw::ipc {

enum class BundleError { missing, unreadable, malformed };

struct ServiceBundle {
    std::filesystem::path path;  // the .xpc directory
    std::string bundleIdentifier;
    std::string executable;
    JSONObject entitlements;
    std::optional<uint64_t> addressSpaceLimit;
    std::optional<uint64_t> memoryLimit;
    std::optional<uint64_t> dataLimit;
    SeccompProfile seccompProfile = SeccompProfile::standard;
    std::optional<double> wallClockLimit;
    std::optional<double> idleTimeLimit;

    std::filesystem::path infoPath() const { return path / "Contents" / "Info.json"; }
    std::filesystem::path executablePath() const { return path / "Contents" / "MacOS" / executable; }
    std::filesystem::path resourcesPath() const { return path / "Contents" / "Resources"; }

    static Expected<ServiceBundle, BundleError> open(const std::filesystem::path& bundlePath);
    // The bundle under `<application>/Contents/XPCServices` whose identifier is `identifier`.
    static std::optional<ServiceBundle> find(const std::filesystem::path& applicationDirectory,
                                             std::string_view identifier);
    // The bundle whose executable is `executablePath` (a service finds its own bundle this way).
    static std::optional<ServiceBundle> containing(const std::filesystem::path& executablePath);
    // Identifiers name container directories: letters, digits, '.', '-' and '_' only, no dot first;
    // nor the name the launcher's own log lines come under, in any case.
    static bool isValidIdentifier(std::string_view identifier);
};

}  // namespace bw::ipc
