#include "ipc/SandboxSelfCheck.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ipc/ServiceBundle.h"

extern char** environ;

namespace bw::ipc {

namespace TaskEntitlements {

bool kernelEnforces(std::string_view status) {
    auto field = [&](std::string_view name) -> std::string_view {
        size_t at = 0;
        while (at < status.size()) {
            size_t end = status.find('\n', at);
            if (end == std::string_view::npos) end = status.size();
            std::string_view line = status.substr(at, end - at);
            if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
                line.remove_prefix(name.size() + 1);
                while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
                while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
                return line;
            }
            at = end + 1;
        }
        return {};
    };
    return field("NoNewPrivs") == "1" && field("Seccomp") == "2";
}

std::optional<JSONValue> copyValue(std::string_view key) {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto bundle = ServiceBundle::containing(executable);
    if (!bundle) return std::nullopt;
    const JSONValue* value = bundle->entitlements.value(key);
    if (!value) return std::nullopt;
    if (key == appSandboxEntitlement) {
        std::ifstream in("/proc/self/status");
        std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!kernelEnforces(status)) return std::nullopt;
    }
    return *value;
}

}  // namespace TaskEntitlements

namespace SandboxSelfCheck {

Probe Probe::system() {
    Probe probe;
    probe.entitlement = [](std::string_view key) { return TaskEntitlements::copyValue(key); };
    probe.hasEnvironmentVariable = [](std::string_view name) {
        if (!environ || !environ[0]) return false;
        return std::getenv(std::string(name).c_str()) != nullptr;
    };
    probe.homeDirectory = []() -> std::optional<std::string> {
        passwd entry{}, *found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir)
            return std::nullopt;
        return std::string(found->pw_dir);
    };
    probe.canListDirectory = [](const std::string& path) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return false;
        ::closedir(dir);
        return true;
    };
    return probe;
}

bool evaluate(const Probe& probe) {
    auto entitlement = probe.entitlement(appSandboxEntitlement);
    if (!entitlement || !entitlement->asBool() || !*entitlement->asBool()) return false;
    if (!probe.hasEnvironmentVariable(containerIdVariable)) return false;
    auto home = probe.homeDirectory();
    if (!home) return false;
    return !probe.canListDirectory(*home);
}

bool isSandboxed() {
    static const bool sandboxed = evaluate(Probe::system());
    return sandboxed;
}

}  // namespace SandboxSelfCheck

}  // namespace bw::ipc
