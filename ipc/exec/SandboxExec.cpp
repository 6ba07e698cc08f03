// The sandbox helper. Bubblewrap runs it inside a service's new namespaces, with the one
// capability it needs to mount the container; it mounts the container, moves into a user namespace
// of its own (so nothing below can change the mounts), applies the sandbox and executes the service:
//   bw-sandbox-exec <sandbox profile arguments> -- <service executable>
// It reports on descriptor 4: 0 just before it executes the service, or the errno of the step that
// failed (the launcher waits for one or the other).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/Sandbox.h"
#include "ipc/SandboxSelfCheck.h"

extern char** environ;

int main(int argc, char** argv) {
    constexpr int report = 4;
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    auto fail = [&](int error) {
        (void)!::write(report, &error, sizeof error);
        return 127;
    };
    std::vector<std::string> args(argv + 1, argv + argc);
    auto separator = std::find(args.begin(), args.end(), "--");
    if (separator == args.end() || separator + 1 == args.end()) return fail(EINVAL);
    std::string executable = *(separator + 1);
    auto profile = bw::ipc::SandboxProfile::fromArguments(std::vector<std::string>(args.begin(), separator));
    if (!profile) return fail(EINVAL);
    if (int error = bw::ipc::prepareContainer(*profile)) return fail(error);
    // The service has no use for this helper, nor for where the build put it: gone from its
    // mounts (the text already mapped stays).
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return fail(errno);
    self[length] = '\0';
    if (::umount2(self, MNT_DETACH) != 0) return fail(errno);
    if (int error = bw::ipc::enterNestedUserNamespace()) return fail(error);
    if (::chdir(profile->container.c_str()) != 0 || ::access(executable.c_str(), X_OK) != 0) return fail(errno);
    auto sandbox = bw::ipc::PreparedSandbox::prepare(*profile);
    if (!sandbox) return fail(EPERM);
    if (int error = sandbox->apply()) return fail(error);
    // What the service's self-check will see of the kernel's side: a bubblewrap that made no
    // namespaces (a wrapper that drops their options) would leave it among the machine's
    // processes and network. The service would then refuse its work, but it must not run at all.
    // Not the machine's first namespaces is not enough: a client in a container has its own, and a
    // service sharing them would see and signal the client's processes. Nor may anything of
    // bubblewrap's share its PID namespace unfiltered.
    std::ifstream status("/proc/self/status");
    const std::string statusText((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    const auto own = bw::ipc::NamespaceSet::ofThisProcess();
    std::string lacking;
    if (!own) {
        lacking = "its namespaces cannot be read";
    } else {
        const auto shared = own->sharedWith(profile->launcherNamespaces);
        for (const auto& kind : shared) lacking += (lacking.empty() ? "it shares the launcher's " : ", ") + kind;
        if (!shared.empty()) lacking += shared.size() == 1 ? " namespace" : " namespaces";
    }
    if (lacking.empty() && ::getpid() != 1) lacking = "the service would not be its PID namespace's only process";
    if (lacking.empty() &&
        (!bw::ipc::TaskEntitlements::kernelEnforces(statusText) || !bw::ipc::TaskEntitlements::inOwnNamespaces()))
        lacking = "the service's self-check would not see it in force";
    if (!lacking.empty()) {
        const std::string said =
            "bw-sandbox-exec: not starting the service: the sandbox lacks namespaces of its own (" + lacking + ")\n";
        (void)!::write(STDERR_FILENO, said.data(), said.size());
        return fail(EPERM);
    }
    // Only the standard descriptors and the control socket reach the service.
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    // Bubblewrap sets it; the service's environment holds only what the launcher names.
    ::unsetenv("PWD");
    int ready = 0;
    if (::write(report, &ready, sizeof ready) != sizeof ready) return 127;
    char* serviceArgv[] = {executable.data(), nullptr};
    ::execve(executable.c_str(), serviceArgv, environ);
    return fail(errno);
}
