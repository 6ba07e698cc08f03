#include "ipc/Sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

struct RulesetAttributes {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

constexpr uint64_t fsAbi1 = (1ull << 13) - 1;
constexpr rlim_t maxOpenFiles = 256;
constexpr uint64_t fileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                LANDLOCK_ACCESS_FS_READ_FILE | fsTruncate | fsIoctlDev;
constexpr uint64_t readRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                                LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t writeRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                                 LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                 LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                 LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SOCK | fsRefer |
                                 fsTruncate;

uint64_t handledFs(int abi) {
    uint64_t fs = fsAbi1;
    if (abi >= 2) fs |= fsRefer;
    if (abi >= 3) fs |= fsTruncate;
    if (abi >= 5) fs |= fsIoctlDev;
    return fs;
}

bool addPathRule(int ruleset, const std::filesystem::path& path, uint64_t access, uint64_t handled) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ENOTDIR;  // absent paths need no rule
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) access &= fileRights;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access & handled;
    rule.parent_fd = fd.get();
    if (rule.allowed_access == 0) return true;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

bool buildSeccompFilter(std::vector<sock_filter>& out) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return false;
    bool ok = true;
    auto deny = [&](int error, int syscall) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(error), syscall, 0) == 0; };
    const scmp_arg_cmp notUnix{0, SCMP_CMP_NE, AF_UNIX, 0};
    ok = ok && seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1, &notUnix) == 0;
    ok = ok && seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 1, &notUnix) == 0;
    // Connections reach a service as ready sockets; connecting by name would reach the session bus
    // or the display server, which act for the user outside the sandbox.
    deny(EACCES, SCMP_SYS(connect));
    // A terminal inherited from the client would take typed input (TIOCSTI) or console commands
    // (TIOCLINUX) for the user's shell. The request is 32 bits wide in the kernel.
    for (unsigned long request : {TIOCSTI, TIOCLINUX}) {
        const scmp_arg_cmp isRequest{1, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request};
        ok = ok && seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1, &isRequest) == 0;
    }
    // The kernel keyrings are shared with the user's other programs and hold their secrets.
    deny(EPERM, SCMP_SYS(add_key));
    deny(EPERM, SCMP_SYS(keyctl));
    deny(EPERM, SCMP_SYS(request_key));
    deny(EPERM, SCMP_SYS(ptrace));
    deny(EPERM, SCMP_SYS(process_vm_readv));
    deny(EPERM, SCMP_SYS(process_vm_writev));
    // io_uring can open sockets without the socket system call.
    deny(EPERM, SCMP_SYS(io_uring_setup));
    // We set no-new-privileges ourselves, in the child.
    ok = ok && seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) == 0;
    UniqueFd memfd(::memfd_create("bw-seccomp", MFD_CLOEXEC));
    ok = ok && memfd && seccomp_export_bpf(ctx, memfd.get()) == 0;
    seccomp_release(ctx);
    if (!ok) return false;
    off_t size = ::lseek(memfd.get(), 0, SEEK_END);
    if (size <= 0 || size % sizeof(sock_filter) != 0) return false;
    out.resize(size_t(size) / sizeof(sock_filter));
    return ::pread(memfd.get(), out.data(), size_t(size), 0) == size;
}

bool isPrivateDirectory(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

bool makePrivateDirectory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isPrivateDirectory(path);
}

}  // namespace

int landlockAbi() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : int(abi);
}

SandboxProfile SandboxProfile::forService(const ServiceBundle& bundle, const std::filesystem::path& container) {
    SandboxProfile profile;
    profile.readOnly = {"/usr", "/lib", "/lib64", "/bin", "/etc/ld.so.cache", "/etc/ld.so.conf",
                        "/etc/ld.so.conf.d", "/etc/localtime", "/etc/passwd", "/etc/group",
                        "/etc/nsswitch.conf", "/proc", "/dev/urandom", bundle.path};
    profile.readWrite = {container, "/dev/null"};
    profile.addressSpaceLimit = bundle.addressSpaceLimit;
    return profile;
}

Expected<std::filesystem::path, SandboxError> makeContainerDirectory(const std::string& identifier) {
    if (!ServiceBundle::isValidIdentifier(identifier)) return unexpected(SandboxError::container);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::path base =
        runtime && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec) ? runtime : "/tmp";
    auto root = base / ("bw-containers-" + std::to_string(::getuid()));
    auto container = root / identifier;
    if (!makePrivateDirectory(root) || !makePrivateDirectory(container) || !makePrivateDirectory(container / "tmp"))
        return unexpected(SandboxError::container);
    return container;
}

Expected<PreparedSandbox, SandboxError> PreparedSandbox::prepare(const SandboxProfile& profile) {
    PreparedSandbox sandbox;
    sandbox.abi_ = landlockAbi();
    if (sandbox.abi_ >= 1) {
        RulesetAttributes attributes{handledFs(sandbox.abi_), 0, 0};
        size_t size = sizeof(uint64_t);
        if (sandbox.abi_ >= 4) {
            attributes.handledAccessNet = netBindTcp | netConnectTcp;
            size = 2 * sizeof(uint64_t);
        }
        if (sandbox.abi_ >= 6) {
            attributes.scoped = scopeAbstractUnixSocket | scopeSignal;
            size = 3 * sizeof(uint64_t);
        }
        sandbox.ruleset_.reset(int(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
        if (!sandbox.ruleset_) return unexpected(SandboxError::landlock);
        ::fcntl(sandbox.ruleset_.get(), F_SETFD, FD_CLOEXEC);
        for (const auto& path : profile.readOnly)
            if (!addPathRule(sandbox.ruleset_.get(), path, readRights, attributes.handledAccessFs))
                return unexpected(SandboxError::landlock);
        for (const auto& path : profile.readWrite)
            if (!addPathRule(sandbox.ruleset_.get(), path, writeRights, attributes.handledAccessFs))
                return unexpected(SandboxError::landlock);
    }
    if (!buildSeccompFilter(sandbox.filter_)) return unexpected(SandboxError::seccomp);
    sandbox.limits_.push_back({RLIMIT_CORE, {0, 0}});
    // Descriptors in flight count against every process of the uid, and the kernel lets a process
    // add more only while the count is within its own open-file limit: a small limit keeps a
    // service from leaving enough in flight to stop its client passing any.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    rlim_t maxFiles = files.rlim_max < maxOpenFiles ? files.rlim_max : maxOpenFiles;
    sandbox.limits_.push_back({RLIMIT_NOFILE, {maxFiles, maxFiles}});
    if (profile.addressSpaceLimit)
        sandbox.limits_.push_back({RLIMIT_AS, {*profile.addressSpaceLimit, *profile.addressSpaceLimit}});
    return sandbox;
}

int PreparedSandbox::applyInChild() const {
    for (const auto& [resource, limit] : limits_)
        if (::setrlimit(resource, &limit) != 0) return errno;
    // Drop every capability (a client running as root would otherwise lend them all): the
    // bounding set first (needs CAP_SETPCAP, so an unprivileged client has nothing to drop),
    // then ambient, then effective, permitted and inheritable.
    for (unsigned long capability = 0; capability < 64; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL && errno != EPERM) return errno;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (::syscall(SYS_capset, &header, none) != 0) return errno;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (ruleset_ && ::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
    sock_fprog program{static_cast<unsigned short>(filter_.size()), const_cast<sock_filter*>(filter_.data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
    return 0;
}

}  // namespace bw::ipc
