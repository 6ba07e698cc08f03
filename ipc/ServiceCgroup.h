// A cgroup v2 of its own for each launched service, where the machine delegates one to the client:
// `memory.max` caps everything the service holds (memfds and its container included), and
// `pids.max` its tasks, apart from every other service and the client. Where the memory and pids
// controllers are not delegated (cgroup v1 hosts, or a client cgroup it may not write), services run
// without, under their per-process limits alone, and the launcher says so once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Expected.h"
#include "platform/UniqueFd.h"

namespace bw::ipc {

struct CgroupLimits {
    uint64_t memoryBytes = uint64_t(4) << 30;
    uint64_t tasks = 512;
    bool operator==(const CgroupLimits&) const = default;
};

class ServiceCgroup {
public:
    // Where this process may make child cgroups with the memory and pids controllers: its own
    // cgroup v2 folder, else the hierarchy's top (root may write there), with both enabled for
    // their children (enabled here if need be). Nothing when the machine does not delegate them.
    static std::optional<std::filesystem::path> delegatedParent();
    // The child cgroup `name` under `parent` with `limits`; else why it cannot be made.
    static Expected<std::unique_ptr<ServiceCgroup>, std::string> make(const std::filesystem::path& parent,
                                                                      const std::string& name,
                                                                      const CgroupLimits& limits);

    ServiceCgroup(const ServiceCgroup&) = delete;
    ServiceCgroup& operator=(const ServiceCgroup&) = delete;
    // Removes the cgroup; false while a process still lives in it.
    bool remove();
    ~ServiceCgroup() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    // Open for writing: a child writes "0" to it before exec to move itself (and what it starts) in.
    int procsDescriptor() const { return procs_.get(); }

private:
    ServiceCgroup() = default;
    std::filesystem::path path_;
    UniqueFd procs_;
};

}  // namespace bw::ipc
