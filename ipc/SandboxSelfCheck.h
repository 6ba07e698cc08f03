// The self-check a service runs before it does any work: true only when the app-sandbox
// entitlement is the Boolean true, the environment holds "APP_SANDBOX_CONTAINER_ID", and the
// user's real home directory (from the password database) exists but is refused for listing (a
// home that is not there proves nothing). Computed once per process.
//
// The entitlement lookup reads the entitlements of the bundle the executable lives in, and answers
// the app-sandbox entitlement only while the kernel shows the sandbox in force for this process:
// no new privileges, a seccomp filter, a user namespace that maps a single id, PID, IPC and UTS
// namespaces that are not the initial ones, a network namespace with nothing but loopback, and a
// mount namespace owned above its user namespace. The PID and network namespaces stand in for
// Landlock's signal and abstract-socket scopes on kernels without them; the refused home shows
// the Landlock domain. A launch without the sandbox fails the check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::ipc {

inline constexpr std::string_view appSandboxEntitlement = "com.apple.security.app-sandbox";
inline constexpr std::string_view containerIdVariable = "APP_SANDBOX_CONTAINER_ID";

namespace TaskEntitlements {
// The running task's value for `key`, or nothing.
std::optional<JSONValue> copyValue(std::string_view key);
// True when /proc/self/status (given as text) shows "NoNewPrivs: 1" and "Seccomp: 2".
bool kernelEnforces(std::string_view procStatus);
// True when /proc/self/uid_map (given as text) maps exactly one id.
bool mapsSingleId(std::string_view uidMap);
// True when this process runs in the namespaces the launcher sets up (see above).
bool inOwnNamespaces();
}  // namespace TaskEntitlements

namespace SandboxSelfCheck {

// The facts the check reads, replaceable so each step can be tried alone.
struct Probe {
    std::function<std::optional<JSONValue>(std::string_view key)> entitlement;
    std::function<bool(std::string_view name)> hasEnvironmentVariable;
    std::function<std::optional<std::string>()> homeDirectory;
    // 0 when the directory can be opened for listing, else the errno.
    std::function<int(const std::string& path)> listDirectory;

    static Probe system();
};

// The check's steps in order; the first that fails makes it false.
bool evaluate(const Probe& probe);
// `evaluate(Probe::system())`, computed on first use and then kept for the life of the process.
bool isSandboxed();

}  // namespace SandboxSelfCheck

}  // namespace bw::ipc
