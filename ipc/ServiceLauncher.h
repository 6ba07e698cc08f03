// Starts the services of one client application on demand and hands them connections.
//
// A service is found by its bundle identifier among `<App>/Contents/XPCServices/*.xpc`. The first
// connection launches its executable inside the sandbox (Sandbox.h), with a control socket on fd 3,
// standard input and output on /dev/null, standard error collected into the client's log
// (ServiceLog.h), a private container (HOME, with TMPDIR inside)
// and "APP_SANDBOX_CONTAINER_ID" set to the bundle identifier; the environment holds nothing else
// but the client's LANG, LC_ALL and TZ. Every connection is a fresh socket pair whose far end travels over the control
// socket, so no other process can reach the service. After the service dies, the next connection
// launches it again. Info.json's "wallClockLimit" and "idleTimeLimit" (seconds) end a process that
// has lived that long, or stayed that long without connections. Neither those timers nor reaping
// ever wait on the log. A relative application directory is taken from the working directory at
// `make`.
//
// Threads: every public member may be called on any thread; one lock guards the table of services.
// `connect` holds it while it launches, so it blocks its caller (and every other member) until the
// sandbox reports the service started or fails, up to about 10 s; connections call it from their
// sending thread, under their own lock. Launches run on one long-lived launch thread of the
// process, so that bubblewrap's --die-with-parent holds. An ended process is seen on the IPC
// reactor thread and reaped, as idle and wall-clock limits and released leases are handled, on the
// global utility queue; a lease may be let go on any thread. The only code of the caller's that
// the launcher calls is the log sink (`LaunchOptions::serviceLog`), on the log's own thread
// (ServiceLog.h), for the services' lines and the launcher's notes alike.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ipc/SeccompProfile.h"
#include "ipc/ServiceLog.h"
#include "platform/UniqueFd.h"
#include "platform/Expected.h"

namespace bw::ipc {

// `noLandlock`: the kernel (or the launch options) offer no Landlock, and no service runs without it.
enum class LaunchError { noSuchService, noLandlock, sandboxFailed, launchFailed };

struct LaunchOptions {
    // Off only to show that a service refuses to work unsandboxed.
    bool sandboxed = true;
    // Seccomp profiles by bundle identifier, in place of what their Info.json names.
    std::map<std::string, SeccompProfile> seccompProfiles = {};
    // To try what a kernel with an older Landlock gets.
    std::optional<int> landlockAbiLimit = std::nullopt;
    // Empty: the sandbox helper built with this library.
    std::filesystem::path sandboxHelper = {};
    // Empty: /usr/bin/bwrap. Whatever it is, a launch whose sandbox lacks one of its namespaces,
    // or shares one with this process, fails.
    std::filesystem::path bubblewrap = {};
    // Where a sandboxed service's standard error goes, line by line, with the launcher's own notes
    // about it (why it did not start, which limits are not in force) under `launcherLogName`;
    // empty: ours, as "[name] line" and the launcher's as "⟪bw-launcher⟫ line" (ServiceLog.h).
    ServiceLogSink serviceLog = {};
    // The cgroup v2 folder under which each service gets a cgroup of its own; nothing: the one
    // the machine delegates to this process, if any (ServiceCgroup.h).
    std::optional<std::filesystem::path> cgroupParent = std::nullopt;
};

struct LaunchedConnection {
    UniqueFd socket;
    pid_t pid = 0;
    // Held as long as the connection is open: the launcher counts a service idle once every lease
    // of its process is gone.
    std::shared_ptr<void> lease;
};

class ServiceLauncher : public std::enable_shared_from_this<ServiceLauncher> {
public:
    // For the application directory that holds the running executable (`<App>/Contents/MacOS/x`).
    static std::shared_ptr<ServiceLauncher> shared();
    static std::shared_ptr<ServiceLauncher> make(std::filesystem::path applicationDirectory,
                                                 LaunchOptions options = {});
    ~ServiceLauncher();

    const std::filesystem::path& applicationDirectory() const { return applicationDirectory_; }

    // A new connection to the service, launching it first when it is not running.
    Expected<LaunchedConnection, LaunchError> connect(std::string_view serviceName);
    // A connection to `pid` ended without a goodbye: the service died. The next connect launches a
    // new process rather than hand the socket to the dying one, whose sandbox can outlive it and
    // keep the control socket open long enough to swallow the frame.
    void serviceEnded(std::string_view serviceName, pid_t pid);
    // The running process of the service (inside its sandbox, not bubblewrap), or 0.
    pid_t processIdentifier(std::string_view serviceName) const;
    // How the last process of the service ended: its exit status, or 128 + the signal.
    std::optional<int> lastExitStatus(std::string_view serviceName) const;

private:
    struct Service;
    struct Launch;
    ServiceLauncher(std::filesystem::path applicationDirectory, LaunchOptions options);
    Expected<bool, LaunchError> launch(Service& service);
    // The phases of a launch, in order; each that fails ends it.
    Expected<bool, LaunchError> prepareCommand(Launch& launch);
    Expected<bool, LaunchError> joinCgroup(Launch& launch);
    Expected<bool, LaunchError> openChannels(Launch& launch);
    Expected<bool, LaunchError> startProcess(Launch& launch);
    Expected<bool, LaunchError> awaitSandbox(Launch& launch);
    // The started process becomes the service's: its control socket, lifetime timers and exit watch.
    void adopt(Launch& launch);
    void reap(const std::string& name, pid_t pid);
    // A line of the launcher's own about the service, into its log.
    void note(const Service& service, std::string_view line) const;
    std::shared_ptr<void> lease(const std::string& name, Service& service);
    void released(const std::string& name, uint64_t generation);
    // Ends the process `generation` of the service if it still runs; `ifIdle`: only without connections.
    void expire(const std::string& name, uint64_t generation, bool ifIdle);

    std::filesystem::path applicationDirectory_;
    LaunchOptions options_;
    std::optional<std::filesystem::path> cgroupParent_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Service>> services_;
};

}  // namespace bw::ipc
