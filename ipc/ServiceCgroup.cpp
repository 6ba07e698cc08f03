/*
 * Finds a cgroup v2 folder that can hold children, makes a capped child there for a service, and
 * removes it afterwards. delegatedParent picks the folder and make creates the child in it,
 * writing the limits before it opens cgroup.procs, so no process can join through that descriptor
 * while the group is uncapped. The object owns the folder, and its destructor tries to remove it.
 */
#include "ipc/ServiceCgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace bw::ipc {

namespace {

// A file that cannot be opened reads as empty, so hasWord finds no controllers in it and the
// caller moves on.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value goes out in a single write, since the kernel takes each write to a control file as a
// whole request. Without O_CREAT, a missing file is a failure.
bool writeText(const std::filesystem::path& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
}

// Compares whole words, as a substring search would find "cpu" in "cpuset".
bool hasWord(const std::string& text, std::string_view word) {
    std::istringstream words(text);
    for (std::string w; words >> w;)
        if (w == word) return true;
    return false;
}

// The cgroup2 mount point, from mountinfo ("... mountpoint ... - cgroup2 ...").
std::optional<std::filesystem::path> cgroup2Mount() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // The number of optional fields before the separator varies, so the type is looked for
        // after it. "35 24 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives /sys/fs/cgroup; a
        // v1 "cgroup " line does not match.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mountPoint;
        if (fields >> id >> parent >> device >> root >> mountPoint) return std::filesystem::path(mountPoint);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> ServiceCgroup::delegatedParent() {
    auto mount = cgroup2Mount();
    if (!mount) return std::nullopt;
    std::ifstream in("/proc/self/cgroup");
    std::string own;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("0::", 0) == 0) own = line.substr(3);
    // The leading slash must be there for substr(1) to drop: joining an absolute path would
    // discard the mount point. The line "0::/user.slice/app" ends up as user.slice/app under the
    // mount.
    if (own.empty() || own.front() != '/') return std::nullopt;
    // Our own cgroup, else (for root, whose own cgroup usually holds processes, which keeps its
    // children from getting controllers) the top of the hierarchy.
    for (const std::filesystem::path& parent : {*mount / own.substr(1), *mount}) {
        const std::string controllers = readText(parent / "cgroup.controllers");
        if (!hasWord(controllers, "memory") || !hasWord(controllers, "pids")) continue;
        const std::string enabled = readText(parent / "cgroup.subtree_control");
        if ((!hasWord(enabled, "memory") || !hasWord(enabled, "pids")) &&
            !writeText(parent / "cgroup.subtree_control", "+memory +pids"))
            continue;  // not ours to change, or it holds processes itself
        // The controllers may already be enabled in a folder this process cannot write, where
        // make's mkdir would fail.
        if (::access(parent.c_str(), W_OK) == 0) return parent;
    }
    return std::nullopt;
}

Expected<std::unique_ptr<ServiceCgroup>, std::string> ServiceCgroup::make(const std::filesystem::path& parent,
                                                                          const std::string& name,
                                                                          const CgroupLimits& limits) {
    std::unique_ptr<ServiceCgroup> made(new ServiceCgroup);
    ServiceCgroup& cgroup = *made;
    auto failed = [&](const std::string& what) {
        // The reason is taken before the reset, whose rmdir may change errno.
        std::string why = what + ": " + std::strerror(errno);
        made.reset();  // removes what was made
        return unexpected(std::move(why));
    };
    const auto path = parent / name;
    std::error_code ec;
    // Only an empty cgroup goes away here. If processes still live in it, the error is ignored and
    // the mkdir below fails because the name exists.
    std::filesystem::remove(path, ec);  // left by a client that died
    if (::mkdir(path.c_str(), 0755) != 0) return failed("cannot make the cgroup " + path.string());
    // Set only once mkdir has succeeded, so a failure before this never removes a folder made by
    // someone else.
    cgroup.path_ = path;
    for (const auto& [file, value] : {std::pair{"memory.max", limits.memoryBytes}, std::pair{"pids.max", limits.tasks}})
        if (!writeText(path / file, std::to_string(value)))
            return failed("cannot set " + std::string(file) + " in " + path.string() +
                          " (is " + parent.string() + " a cgroup v2 with the memory and pids controllers?)");
    // Swapped-out pages would escape memory.max; absent where the kernel has no swap accounting.
    if (std::filesystem::exists(path / "memory.swap.max", ec) && !writeText(path / "memory.swap.max", "0"))
        return failed("cannot set memory.swap.max in " + path.string());
    cgroup.procs_.reset(::open((path / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!cgroup.procs_) return failed("cannot open " + (path / "cgroup.procs").string());
    return made;
}

// The descriptor is closed even when rmdir fails, so procsDescriptor is of no use after the first
// call. The path is kept on failure, which lets a caller try again once the last process has gone;
// a folder already gone counts as removed.
bool ServiceCgroup::remove() {
    procs_.reset();
    if (path_.empty()) return true;
    if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return false;
    path_.clear();
    return true;
}

}  // namespace bw::ipc
