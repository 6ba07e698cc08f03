/*
 * Gathers evidence from /proc, the bundle, the environment and the password database that this
 * process is confined. isSandboxed runs evaluate over the system probe, whose entitlement question
 * goes to copyValue; that answers for the app-sandbox key only once kernelEnforces and
 * inOwnNamespaces both agree. Evidence that can't be read counts against the sandbox: an
 * unreadable /proc file becomes empty text, which the parsers refuse.
 */
#include "ipc/SandboxSelfCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
            // The colon must follow the name directly, so "Seccomp" skips a line such as
            // "Seccomp_filters: 1". A field that is absent yields an empty view, which equals
            // neither expected value.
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

bool mapsSingleId(std::string_view map) {
    while (!map.empty() && (map.back() == '\n' || map.back() == ' ')) map.remove_suffix(1);
    if (map.empty() || map.find('\n') != std::string_view::npos) return false;
    // Each line holds inside id, outside id and length, so the last column decides: "0 1000 1"
    // passes, "0 0 4294967295" does not. An inner newline means several ranges and was refused
    // above.
    size_t last = map.find_last_of(" \t");
    return last != std::string_view::npos && map.substr(last + 1) == "1";
}

bool inOwnNamespaces() {
    auto text = [](const char* path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (!mapsSingleId(text("/proc/self/uid_map"))) return false;
    // The kernel gives its initial PID, IPC and UTS namespaces fixed inode numbers.
    constexpr std::pair<const char*, ino_t> initial[] = {
        {"/proc/self/ns/pid", 0xEFFFFFFCu}, {"/proc/self/ns/ipc", 0xEFFFFFFFu}, {"/proc/self/ns/uts", 0xEFFFFFFEu}};
    for (const auto& [path, inode] : initial) {
        // stat follows the link, so st_ino is the inode of the namespace itself.
        struct stat st {};
        if (::stat(path, &st) != 0 || st.st_ino == inode) return false;
    }
    // A network namespace of its own has nothing but loopback.
    std::string devices = text("/proc/self/net/dev");
    size_t interfaces = 0;
    bool onlyLoopback = true;
    for (size_t at = 0, line = 0; at < devices.size(); ++line) {
        size_t end = devices.find('\n', at);
        if (end == std::string::npos) end = devices.size();
        std::string_view entry(devices.data() + at, end - at);
        at = end + 1;
        if (line < 2 || entry.empty()) continue;  // two header lines
        ++interfaces;
        size_t first = entry.find_first_not_of(' ');
        // Names are padded with spaces and end in a colon: "    lo: 0" gives first = 4 and
        // matches, while "lo1:" yields "lo1" and fails.
        onlyLoopback = onlyLoopback && first != std::string_view::npos && entry.substr(first, 3) == "lo:";
    }
    if (interfaces != 1 || !onlyLoopback) return false;
    // The mount namespace is owned by a user namespace above ours (the sandbox's own, which we
    // run below), so the kernel will not name its owner to us.
    int mounts = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (mounts < 0) return false;
    int owner = ::ioctl(mounts, NS_GET_USERNS);
    // Saved at once, because close may overwrite errno.
    const int error = errno;
    ::close(mounts);
    if (owner >= 0) ::close(owner);
    // A descriptor would mean the owner is our own user namespace or one below it. Only EPERM
    // counts, so a kernel that doesn't know the request fails the check too.
    return owner < 0 && error == EPERM;
}

std::optional<JSONValue> copyValue(std::string_view key) {
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto bundle = ServiceBundle::containing(executable);
    if (!bundle) return std::nullopt;
    const JSONValue* value = bundle->entitlements.value(key);
    if (!value) return std::nullopt;
    // Other keys are answered from the bundle alone, without looking at the kernel's state.
    if (key == appSandboxEntitlement) {
        std::ifstream in("/proc/self/status");
        std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!kernelEnforces(status) || !inOwnNamespaces()) return std::nullopt;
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
        // A user without an entry gives 0 with found left null, so both are tested. An entry too
        // big for the buffer ends as no home. pw_dir points into the local buffer, hence the copy
        // on return.
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir)
            return std::nullopt;
        return std::string(found->pw_dir);
    };
    probe.listDirectory = [](const std::string& path) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return errno;
        ::closedir(dir);
        return 0;
    };
    return probe;
}

bool evaluate(const Probe& probe) {
    auto entitlement = probe.entitlement(appSandboxEntitlement);
    // The outer optional is empty for a value that isn't a Boolean; the inner one may still be
    // false.
    if (!entitlement || !entitlement->asBool() || !*entitlement->asBool()) return false;
    if (!probe.hasEnvironmentVariable(containerIdVariable)) return false;
    auto home = probe.homeDirectory();
    if (!home) return false;
    const int error = probe.listDirectory(*home);
    // Success (0) and ENOENT both give false; only a refusal counts.
    return error == EACCES || error == EPERM;
}

bool isSandboxed() {
    // Initialising a local static is thread-safe: concurrent first callers wait for one
    // evaluation.
    static const bool sandboxed = evaluate(Probe::system());
    return sandboxed;
}

}  // namespace SandboxSelfCheck

}  // namespace bw::ipc
