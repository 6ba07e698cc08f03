// The sandbox a launched service runs in. The launcher starts bubblewrap, which puts the service
// in new user, PID (as its only process), network, IPC, UTS, cgroup and mount namespaces, none of
// them the launcher's own (the helper refuses to start the service otherwise), with a minimal
// root remounted read-only (system folders, the bundle and this helper, a fresh /proc, a few
// devices, no terminal), a cleared environment and no way back to the launcher's terminal; it
// dies with its launcher. The container is a fresh tmpfs limited in size and files, mounted by
// the helper. Inside, the sandbox helper (`bw-sandbox-exec`) applies what a compromised
// service must not undo: resource limits, no capabilities, no new privileges,
// a Landlock domain (read-only: the system paths and the bundle; read-write: the container and
// /dev/null; no TCP; no signals or abstract sockets outside where the kernel offers that) and the
// service's seccomp allow-list, before it executes the service.
//
// A client running as root starts its services as "nobody".
#pragma once

#include <linux/filter.h>
#include <sys/resource.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipc/SeccompProfile.h"
#include "ipc/ServiceBundle.h"
#include "platform/Expected.h"
#include "platform/UniqueFd.h"

namespace bw::ipc {

enum class SandboxError { container, landlock, seccomp };

// What the kernel counts per user (tasks, pending signals, message queue bytes, locked memory) it
// counts in each user namespace up to the machine's, where the client's processes share the uid's
// count with its services. A process is held to its own limit in its own namespace; the service is
// alone in its own, so its limit caps what it adds to the count the client is held to.
struct SandboxLimits {
    // Tasks, threads included, counted in the sandbox's own user namespace.
    uint64_t processes = 512;
    // Signals queued to it and not yet taken (real-time ones from tgkill, say): without a limit a
    // service queued its uid's whole allowance to itself, and the client could queue none.
    uint64_t pendingSignals = 64;
    // Their calls are refused as well; a limit of nothing keeps them closed should one be let in.
    uint64_t messageQueueBytes = 0;
    uint64_t lockedMemory = 0;
    // Descriptors in flight count against every process of the uid, and the kernel lets a
    // process add more only while the count is within its own open-file limit: a small limit
    // keeps a service from leaving enough in flight to stop its client passing any.
    uint64_t openFiles = 256;
    // Each file and memfd; the largest out-of-line value the IPC layer sends.
    uint64_t fileSize = uint64_t(1) << 30;
    uint64_t cpuSeconds = 3600;
    std::optional<uint64_t> addressSpace;
    uint64_t containerBytes = uint64_t(256) << 20;
    // Each file costs the kernel memory of its own, however empty.
    uint64_t containerInodes = 65536;
    // Private writable memory (RLIMIT_DATA): unlike the address space it leaves reservations that
    // are never made writable (a boxed engine's guard pages) alone.
    std::optional<uint64_t> data;
    bool operator==(const SandboxLimits&) const = default;
};

// A process's namespaces, each kind by the inode of its /proc/<pid>/ns link.
struct NamespaceSet {
    uint64_t cgroup = 0, ipc = 0, mnt = 0, net = 0, pid = 0, user = 0, uts = 0;
    bool operator==(const NamespaceSet&) const = default;

    static std::optional<NamespaceSet> ofThisProcess();
    // The kinds ("pid", "net", ...) whose namespace this set shares with `other`.
    std::vector<std::string> sharedWith(const NamespaceSet& other) const;
};

struct SandboxProfile {
    std::vector<std::filesystem::path> readOnly;   // read and execute
    std::vector<std::filesystem::path> readWrite;  // no execute
    std::filesystem::path container;               // a fresh tmpfs, read-write
    SeccompProfile seccomp = SeccompProfile::standard;
    SandboxLimits limits;
    int landlockAbiLimit = INT_MAX;  // to try what an older kernel gets
    // The launcher's own: the service must share none of them, whatever the machine's first ones are
    // (a client in a container runs in namespaces of its own).
    NamespaceSet launcherNamespaces;
    bool operator==(const SandboxProfile&) const = default;

    static SandboxProfile forService(const ServiceBundle& bundle);
    // As the sandbox helper's arguments, and back.
    std::vector<std::string> arguments() const;
    static std::optional<SandboxProfile> fromArguments(std::span<const std::string> arguments);
};

// The Landlock ABI version of the running kernel; 0 when Landlock is unavailable.
int landlockAbi();

// Where the container of the service `identifier` lies inside its sandbox. Nothing of it exists
// outside, so nothing a service leaves there outlives it or reaches anybody else.
std::filesystem::path containerPath(const std::string& identifier);

// Mounts the container (a tmpfs limited in bytes and files, without set-id, devices or
// execution) and makes its "tmp" (TMPDIR); answers 0 or the errno. Needs CAP_SYS_ADMIN in the
// user namespace that owns the mount namespace, which bubblewrap lends the helper for this alone.
int prepareContainer(const SandboxProfile& profile);

// Moves this (single-threaded) process into a user namespace of its own below the sandbox's,
// mapping only its own uid and gid, so the mount namespace belongs to a namespace above it and
// nothing it does can change the mounts. Answers 0 or the errno.
int enterNestedUserNamespace();

class PreparedSandbox {
public:
    static Expected<PreparedSandbox, SandboxError> prepare(const SandboxProfile& profile);

    // Answers 0, or the errno of the step that failed. Only system calls: safe between fork
    // and exec.
    int apply() const;
    int abi() const { return abi_; }

private:
    int abi_ = 0;
    UniqueFd ruleset_;
    std::vector<sock_filter> filter_;
    std::vector<std::pair<int, rlimit>> limits_;
};

}  // namespace bw::ipc
