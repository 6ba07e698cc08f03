// The sandbox a launched service runs in: no new privileges, a Landlock domain (read-only system
// libraries and data, the service's own bundle and /proc; read-write only its private container;
// no TCP; no signals or abstract sockets outside the domain where the kernel offers that), a
// seccomp filter (no sockets but AF_UNIX, no connecting to named sockets, no terminal input
// injection, no kernel keyrings, no ptrace, no io_uring), and resource limits.
//
// Everything that allocates is prepared in the launching process; the child applies it between
// fork and exec with plain system calls.
//
// Where the kernel lacks Landlock (ABI 0), the rest still applies, and the service's self-check
// then finds the real home directory listable and reports that it is not sandboxed.
#pragma once

#include <linux/filter.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ServiceBundle.h"
#include "platform/UniqueFd.h"
#include "platform/Expected.h"

namespace bw::ipc {

enum class SandboxError { container, landlock, seccomp };

struct SandboxProfile {
    std::vector<std::filesystem::path> readOnly;   // read and execute
    std::vector<std::filesystem::path> readWrite;  // no execute
    std::optional<uint64_t> addressSpaceLimit;

    static SandboxProfile forService(const ServiceBundle& bundle, const std::filesystem::path& container);
};

// The Landlock ABI version of the running kernel; 0 when Landlock is unavailable.
int landlockAbi();

// `<$XDG_RUNTIME_DIR or /tmp>/bw-containers-<uid>/<identifier>`, created 0700 (with a "tmp" inside)
// and checked to be a real directory owned by us that nobody else can enter.
Expected<std::filesystem::path, SandboxError> makeContainerDirectory(const std::string& identifier);

class PreparedSandbox {
public:
    static Expected<PreparedSandbox, SandboxError> prepare(const SandboxProfile& profile);

    // In the child only. Answers 0, or the errno of the step that failed.
    int applyInChild() const;
    int abi() const { return abi_; }

private:
    int abi_ = 0;
    UniqueFd ruleset_;
    std::vector<sock_filter> filter_;
    std::vector<std::pair<int, rlimit>> limits_;
};

}  // namespace bw::ipc
