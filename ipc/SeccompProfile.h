// The system calls a sandboxed service may make: an allow-list per profile; everything else fails
// with EPERM. Every profile refuses setuid and setgid mode bits (set or created), signals on I/O
// and directory notifications through fcntl, new namespaces, new processes
// (threads only), sockets but connected AF_UNIX pairs, addressed sends, and acting on other
// processes (priorities, affinities, schedulers, limits, signals). Nor may a service take from
// what the kernel counts per user where no limit of its own holds it: inotify and fanotify, keys,
// user namespaces, message queues and memory locks (docs/services.md).
//
// A service names its profile in Info.json ("seccompProfile"); the launch options may name
// another for a service.
#pragma once

#include <linux/filter.h>

#include <optional>
#include <string_view>
#include <vector>

namespace bw::ipc {

enum class SeccompProfile {
    // The IPC layer, QuickJS and the engine, ICU, assimp: memory, threads, files reached through
    // Landlock's rules, the connection sockets.
    standard,
    // Also links, symbolic links and in-kernel copies, for services that arrange files in their
    // container.
    files,
};

std::optional<SeccompProfile> seccompProfileNamed(std::string_view name);

// The filter as a BPF program for the running architecture; empty on failure.
std::vector<sock_filter> buildSeccompFilter(SeccompProfile profile);

}  // namespace bw::ipc
