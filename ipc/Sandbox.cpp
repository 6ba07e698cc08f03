/*
 * Describes the confinement of a service process, carries it across a command line and puts it
 * into force. A SandboxProfile is built from a service bundle, flattened by arguments() and
 * rebuilt by fromArguments(), so those two must change together. PreparedSandbox::prepare() then
 * turns it into a Landlock ruleset, a seccomp filter and a list of resource limits, without
 * restricting the caller yet. apply() makes them binding on the calling thread, in an order where
 * no step blocks a later one's preconditions. The functions that return int answer 0 or an errno
 * value.
 */
#include "ipc/Sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace bw::ipc {

namespace {

// Newer rights than the installed kernel headers know about.
constexpr uint64_t fsRefer = 1ull << 13;
constexpr uint64_t fsTruncate = 1ull << 14;
constexpr uint64_t fsIoctlDev = 1ull << 15;
constexpr uint64_t netBindTcp = 1ull << 0;
constexpr uint64_t netConnectTcp = 1ull << 1;
constexpr uint64_t scopeAbstractUnixSocket = 1ull << 0;
constexpr uint64_t scopeSignal = 1ull << 1;

// Passed to the kernel together with a size, so the fields must keep this order: an older ABI is
// given only the first one or two.
struct RulesetAttributes {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

// Bits 0 to 12, the thirteen rights of the first Landlock ABI.
constexpr uint64_t fsAbi1 = (1ull << 13) - 1;
// The rights that apply to something other than a directory; the kernel refuses a rule that puts
// directory rights on a file.
constexpr uint64_t fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                LANDLOCK_ACCESS_FS_READ_FILE | fsTruncate | fsIoctlDev;
constexpr uint64_t readRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                                LANDLOCK_ACCESS_FS_READ_DIR;
// Execute is left out although handledFs() covers it at every ABI, so a program written into these
// folders cannot be run from there unless another rule grants it.
constexpr uint64_t writeRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                                 LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                 LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                 LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SOCK | fsRefer |
                                 fsTruncate;

// The kernel refuses a ruleset naming rights it does not know. ABI 1 gives 0x1fff and ABI 3 gives
// 0x7fff; ABI 4 gives the same as 3, since it only adds TCP rights.
uint64_t handledFs(int abi) {
    uint64_t fs = fsAbi1;
    if (abi >= 2) fs |= fsRefer;
    if (abi >= 3) fs |= fsTruncate;
    if (abi >= 5) fs |= fsIoctlDev;
    return fs;
}

bool addPathRule(int ruleset, const std::filesystem::path& path, uint64_t access, uint64_t handled) {
    // O_PATH only locates the file, which needs no read permission on it and does not open a
    // device.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ENOTDIR;  // absent paths need no rule
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) access &= fileRights;
    landlock_path_beneath_attr rule{};
    // A rule may grant only rights its ruleset handles, so those beyond the ABI in use are masked
    // out.
    rule.allowed_access = access & handled;
    rule.parent_fd = fd.get();
    // The kernel rejects a rule that grants nothing.
    if (rule.allowed_access == 0) return true;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

bool parseNumber(std::string_view text, uint64_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12" passes, while "12x", "-1" and a number beyond 64 bits
    // fail.
    return error == std::errc() && end == text.data() + text.size();
}

// The order here is also the order of the numbers after --launcher-namespaces, for writing and for
// reading, so launcher and helper must agree on it.
constexpr std::pair<const char*, uint64_t NamespaceSet::*> namespaceKinds[] = {
    {"cgroup", &NamespaceSet::cgroup}, {"ipc", &NamespaceSet::ipc}, {"mnt", &NamespaceSet::mnt},
    {"net", &NamespaceSet::net},       {"pid", &NamespaceSet::pid}, {"user", &NamespaceSet::user},
    {"uts", &NamespaceSet::uts}};

}  // namespace

std::optional<NamespaceSet> NamespaceSet::ofThisProcess() {
    NamespaceSet set;
    for (const auto& [name, field] : namespaceKinds) {
        struct stat st {};
        // Processes in the same namespace see the same inode number behind this link, which is
        // what sharedWith() compares.
        if (::stat((std::string("/proc/self/ns/") + name).c_str(), &st) != 0) return std::nullopt;
        set.*field = st.st_ino;
    }
    return set;
}

std::vector<std::string> NamespaceSet::sharedWith(const NamespaceSet& other) const {
    std::vector<std::string> shared;
    for (const auto& [name, field] : namespaceKinds)
        if (this->*field == other.*field) shared.emplace_back(name);
    return shared;
}

int landlockAbi() {
    // With this flag and no attributes the call creates nothing and answers the ABI version. An
    // error, as when Landlock is absent or disabled, becomes 0, which prepare() refuses.
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : int(abi);
}

SandboxProfile SandboxProfile::forService(const ServiceBundle& bundle) {
    SandboxProfile profile;
    profile.readOnly = {"/usr", "/lib", "/lib64", "/bin", "/etc/ld.so.cache", "/etc/localtime", "/etc/passwd",
                        "/etc/group", "/proc", "/dev/urandom", bundle.path};
    profile.container = containerPath(bundle.bundleIdentifier);
    // The container must be listed here as well: `container` only says where the tmpfs is mounted,
    // while Landlock rules come from the two path lists.
    profile.readWrite = {profile.container, "/dev/null"};
    profile.seccomp = bundle.seccompProfile;
    profile.limits.addressSpace = bundle.addressSpaceLimit;
    profile.limits.data = bundle.dataLimit;
    return profile;
}

std::filesystem::path containerPath(const std::string& identifier) {
    return std::filesystem::path("/var/containers") / identifier;
}

// --read-only P ... --read-write P ... --container P --seccomp NAME --landlock-abi N
// --limits processes openFiles fileSize cpuSeconds addressSpace(0: none) containerBytes containerInodes
//          data(0: none) pendingSignals messageQueueBytes lockedMemory
// --launcher-namespaces cgroup ipc mnt net pid user uts
std::vector<std::string> SandboxProfile::arguments() const {
    std::vector<std::string> out;
    for (const auto& path : readOnly) out.insert(out.end(), {"--read-only", path.string()});
    for (const auto& path : readWrite) out.insert(out.end(), {"--read-write", path.string()});
    out.insert(out.end(), {"--container", container.string(), "--seccomp",
                           seccomp == SeccompProfile::files ? "files" : "standard", "--landlock-abi",
                           std::to_string(landlockAbiLimit), "--limits"});
    // fromArguments() reads these eleven by position, so a new limit has to be added at the same
    // place in both. Absent limits travel as 0.
    for (uint64_t value : {limits.processes, limits.openFiles, limits.fileSize, limits.cpuSeconds,
                           limits.addressSpace.value_or(0), limits.containerBytes, limits.containerInodes,
                           limits.data.value_or(0), limits.pendingSignals, limits.messageQueueBytes,
                           limits.lockedMemory})
        out.push_back(std::to_string(value));
    out.push_back("--launcher-namespaces");
    for (const auto& [name, field] : namespaceKinds) out.push_back(std::to_string(launcherNamespaces.*field));
    return out;
}

std::optional<SandboxProfile> SandboxProfile::fromArguments(std::span<const std::string> args) {
    SandboxProfile profile;
    bool hasLimits = false, hasNamespaces = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // Moves `i` on to the word it returns, so the loop's own increment then lands on the next
        // option; null once the words run out.
        auto next = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
        const std::string& option = args[i];
        const std::string* value = next();
        if (!value) return std::nullopt;
        uint64_t number = 0;
        if (option == "--read-only") {
            profile.readOnly.emplace_back(*value);
        } else if (option == "--read-write") {
            profile.readWrite.emplace_back(*value);
        } else if (option == "--container") {
            profile.container = *value;
        } else if (option == "--seccomp") {
            auto named = seccompProfileNamed(*value);
            if (!named) return std::nullopt;
            profile.seccomp = *named;
        } else if (option == "--landlock-abi" && parseNumber(*value, number) && number <= INT_MAX) {
            // A malformed or too large number fails the condition above and so ends in the last
            // branch, which rejects the whole command line.
            profile.landlockAbiLimit = int(number);
        } else if (option == "--limits") {
            uint64_t values[11];
            // The first number was already fetched as `value`, so only the other ten call next().
            // With --limits at index 5, the numbers are 6 to 16 and the next option is 17.
            for (int k = 0; k < 11; ++k) {
                if (k > 0) value = next();
                if (!value || !parseNumber(*value, values[k])) return std::nullopt;
            }
            auto& l = profile.limits;
            l = {.processes = values[0],
                 .pendingSignals = values[8],
                 .messageQueueBytes = values[9],
                 .lockedMemory = values[10],
                 .openFiles = values[1],
                 .fileSize = values[2],
                 .cpuSeconds = values[3],
                 .addressSpace = std::nullopt,
                 .containerBytes = values[5],
                 .containerInodes = values[6],
                 .data = std::nullopt};
            // 0 stands for an absent limit and must not turn into a limit of zero bytes.
            if (values[4] != 0) l.addressSpace = values[4];
            if (values[7] != 0) l.data = values[7];
            hasLimits = true;
        } else if (option == "--launcher-namespaces") {
            bool first = true;
            for (const auto& [name, field] : namespaceKinds) {
                if (!first) value = next();
                first = false;
                if (!value || !parseNumber(*value, profile.launcherNamespaces.*field)) return std::nullopt;
            }
            hasNamespaces = true;
        } else {
            return std::nullopt;
        }
    }
    // Without the launcher's namespaces the helper could not tell whether the service shares them.
    if (!hasLimits || !hasNamespaces || profile.container.empty() || !profile.container.is_absolute())
        return std::nullopt;
    return profile;
}

// Must run before prepare(), which opens the container path: a Landlock rule belongs to the
// directory found at that moment, and a mount made afterwards would hide it. The directory to
// mount on must already exist.
int prepareContainer(const SandboxProfile& profile) {
    const std::string options = "size=" + std::to_string(profile.limits.containerBytes) +
                                ",nr_inodes=" + std::to_string(profile.limits.containerInodes) + ",mode=0700";
    if (::mount("tmpfs", profile.container.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
        return errno;
    return ::mkdir((profile.container / "tmp").c_str(), 0700) == 0 ? 0 : errno;
}

int enterNestedUserNamespace() {
    // Read before unshare(), because inside the new namespace both ids show as the overflow id
    // until the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER) != 0) return errno;
    auto write = [](const char* path, const std::string& text) {
        UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
        if (!fd) return errno;
        return ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size()) ? 0 : errno;
    };
    // Without CAP_SETGID in the parent namespace, the kernel accepts a gid_map only after
    // setgroups has been denied.
    if (int error = write("/proc/self/setgroups", "deny")) return error;
    // Maps a single id to itself, as in "1000 1000 1", so the process keeps its uid and no other
    // uid exists inside.
    if (int error = write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) return error;
    return write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

Expected<PreparedSandbox, SandboxError> PreparedSandbox::prepare(const SandboxProfile& profile) {
    PreparedSandbox sandbox;
    // The profile can lower the ABI but not raise it above the kernel's: kernel 5 with limit 3
    // gives 3, and kernel 3 with limit 6 gives 3.
    sandbox.abi_ = std::min(landlockAbi(), profile.landlockAbiLimit);
    // Without Landlock the service would reach whatever its uid may in the folders it sees.
    if (sandbox.abi_ < 1) return unexpected(SandboxError::landlock);
    {
        RulesetAttributes attributes{handledFs(sandbox.abi_), 0, 0};
        // The size grows with the ABI: 8 bytes up to 3, 16 for 4 and 5, and 24 from 6 on.
        size_t size = sizeof(uint64_t);
        if (sandbox.abi_ >= 4) {
            // Handled here but granted by no rule below, so binding and connecting TCP sockets is
            // denied on every port.
            attributes.handledAccessNet = netBindTcp | netConnectTcp;
            size = 2 * sizeof(uint64_t);
        }
        if (sandbox.abi_ >= 6) {
            // Keeps the service from connecting to abstract sockets, or signalling processes,
            // outside its own Landlock domain.
            attributes.scoped = scopeAbstractUnixSocket | scopeSignal;
            size = 3 * sizeof(uint64_t);
        }
        sandbox.ruleset_.reset(int(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
        if (!sandbox.ruleset_) return unexpected(SandboxError::landlock);
        ::fcntl(sandbox.ruleset_.get(), F_SETFD, FD_CLOEXEC);
        for (const auto& path : profile.readOnly)
            if (!addPathRule(sandbox.ruleset_.get(), path, readRights, attributes.handledAccessFs))
                return unexpected(SandboxError::landlock);
        // Rules in one ruleset add up, so a path covered by both lists gets the rights of both.
        for (const auto& path : profile.readWrite)
            if (!addPathRule(sandbox.ruleset_.get(), path, writeRights, attributes.handledAccessFs))
                return unexpected(SandboxError::landlock);
    }
    sandbox.filter_ = buildSeccompFilter(profile.seccomp);
    // An empty filter counts as a failure, so the service is not started without one.
    if (sandbox.filter_.empty()) return unexpected(SandboxError::seccomp);
    const SandboxLimits& limits = profile.limits;
    // Never above what we were given: raising a hard limit would fail.
    auto limit = [&](int resource, rlim_t soft, rlim_t hard) {
        rlimit current{};
        ::getrlimit(resource, &current);
        // With an inherited hard limit of 1024, a wanted 4096 becomes 1024 and a wanted 256 stays
        // 256.
        sandbox.limits_.push_back({resource, {std::min(soft, current.rlim_max), std::min(hard, current.rlim_max)}});
    };
    limit(RLIMIT_CORE, 0, 0);
    limit(RLIMIT_NPROC, limits.processes, limits.processes);
    limit(RLIMIT_SIGPENDING, limits.pendingSignals, limits.pendingSignals);
    limit(RLIMIT_MSGQUEUE, limits.messageQueueBytes, limits.messageQueueBytes);
    limit(RLIMIT_MEMLOCK, limits.lockedMemory, limits.lockedMemory);
    limit(RLIMIT_NOFILE, limits.openFiles, limits.openFiles);
    limit(RLIMIT_FSIZE, limits.fileSize, limits.fileSize);
    // The soft limit's SIGXCPU ends the service; the hard one is the kernel's backstop.
    limit(RLIMIT_CPU, limits.cpuSeconds, limits.cpuSeconds + 5);
    // Without a value, the inherited limit stays in force.
    if (limits.addressSpace) limit(RLIMIT_AS, *limits.addressSpace, *limits.addressSpace);
    if (limits.data) limit(RLIMIT_DATA, *limits.data, *limits.data);
    return sandbox;
}

// The steps cannot be undone, and a failure leaves the earlier ones in force, so after an error
// the caller must not go on to run the service. The members are only read and nothing is allocated
// here.
int PreparedSandbox::apply() const {
    for (const auto& [resource, limit] : limits_)
        if (::setrlimit(resource, &limit) != 0) return errno;
    // Drop every capability (a client running as root would otherwise lend them all): the
    // bounding set first (needs CAP_SETPCAP, so an unprivileged client has nothing to drop),
    // then ambient, then effective, permitted and inheritable.
    for (unsigned long capability = 0; capability < 64; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) return errno;
    // EINVAL means a kernel without ambient capabilities, which then has none to clear.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64 capability bits over two structures, so both must
    // be passed, here all zero.
    __user_cap_data_struct none[2]{};
    if (::syscall(SYS_capset, &header, none) != 0) return errno;
    // Has to precede the next two steps: with CAP_SYS_ADMIN gone, the kernel accepts a Landlock
    // domain or a seccomp filter only from a thread that has given up gaining privileges through
    // exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
    // Only points into `filter_`; the kernel makes its own copy when the filter is installed.
    sock_fprog program{static_cast<unsigned short>(filter_.size()), const_cast<sock_filter*>(filter_.data())};
    // Last, because the filter governs each system call after it, and the steps above need calls
    // that a service has no use for.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
    return 0;
}

}  // namespace bw::ipc
