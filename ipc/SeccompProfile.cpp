#include "ipc/SeccompProfile.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/UniqueFd.h"

namespace bw::ipc {

namespace {

// Calls that act on this process only, or on what Landlock and the mount namespace already let
// the service reach.
constexpr int standardCalls[] = {
    // descriptors and files
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(pread64),
    SCMP_SYS(pwrite64), SCMP_SYS(preadv), SCMP_SYS(pwritev), SCMP_SYS(preadv2), SCMP_SYS(pwritev2),
    SCMP_SYS(close), SCMP_SYS(close_range), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3),
    SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(statx),
    SCMP_SYS(fstatfs), SCMP_SYS(statfs), SCMP_SYS(openat2), SCMP_SYS(access),
    SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getdents64),
    SCMP_SYS(getcwd), SCMP_SYS(chdir), SCMP_SYS(fchdir), SCMP_SYS(unlink),
    SCMP_SYS(unlinkat), SCMP_SYS(rmdir), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
    SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(fsync), SCMP_SYS(fdatasync), SCMP_SYS(umask),
    SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(eventfd2),
    // memory
    SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mprotect), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk),
    SCMP_SYS(msync), SCMP_SYS(mincore), SCMP_SYS(memfd_create),
    // threads, time, waiting
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address), SCMP_SYS(gettid), SCMP_SYS(getpid), SCMP_SYS(getppid), SCMP_SYS(sched_yield),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl), SCMP_SYS(epoll_wait),
    SCMP_SYS(epoll_pwait), SCMP_SYS(epoll_pwait2), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(select),
    SCMP_SYS(pselect6), SCMP_SYS(timerfd_create), SCMP_SYS(timerfd_settime), SCMP_SYS(timerfd_gettime),
    // signals within the process
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
    SCMP_SYS(rt_sigtimedwait), SCMP_SYS(rt_sigsuspend), SCMP_SYS(restart_syscall), SCMP_SYS(tgkill), SCMP_SYS(tkill),
    // the connection sockets it was given
    SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(recvfrom), SCMP_SYS(shutdown), SCMP_SYS(getsockopt),
    SCMP_SYS(getsockname), SCMP_SYS(getpeername),
    // identity and the process itself
    SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getresuid),
    SCMP_SYS(getresgid), SCMP_SYS(getgroups), SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(getrandom),
    SCMP_SYS(getrusage), SCMP_SYS(getrlimit), SCMP_SYS(arch_prctl), SCMP_SYS(exit), SCMP_SYS(exit_group),
    // The launch ends in one exec of the service, under this filter.
    SCMP_SYS(execve),
    // Never here: calls that take from the counts the kernel keeps per user, shared with the client
    // (inotify_*, fanotify_*, add_key, request_key, keyctl, mq_*, mlock*, shm*, io_uring_*,
    // perf_event_open, bpf, unshare, setns, timer_create, rt_sigqueueinfo, rt_tgsigqueueinfo).
};

constexpr int fileCalls[] = {
    SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(copy_file_range),
    SCMP_SYS(sendfile),
};

class FilterBuilder {
public:
    FilterBuilder() : ctx_(seccomp_init(SCMP_ACT_ERRNO(EPERM))), ok_(ctx_ != nullptr) {}
    ~FilterBuilder() {
        if (ctx_) seccomp_release(ctx_);
    }

    void allow(int call) { add(SCMP_ACT_ALLOW, call, {}); }
    void allowIf(int call, std::initializer_list<scmp_arg_cmp> conditions) { add(SCMP_ACT_ALLOW, call, conditions); }
    void fail(int call, int error) { add(SCMP_ACT_ERRNO(error), call, {}); }

    std::vector<sock_filter> exported() {
        // The launch sets no-new-privileges itself.
        ok_ = ok_ && seccomp_attr_set(ctx_, SCMP_FLTATR_CTL_NNP, 0) == 0;
        UniqueFd memfd(::memfd_create("bw-seccomp", MFD_CLOEXEC));
        if (!ok_ || !memfd || seccomp_export_bpf(ctx_, memfd.get()) != 0) return {};
        off_t size = ::lseek(memfd.get(), 0, SEEK_END);
        if (size <= 0 || size % sizeof(sock_filter) != 0) return {};
        std::vector<sock_filter> program(size_t(size) / sizeof(sock_filter));
        if (::pread(memfd.get(), program.data(), size_t(size), 0) != size) return {};
        return program;
    }

private:
    void add(uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions) {
        ok_ = ok_ && seccomp_rule_add_array(ctx_, action, call, unsigned(conditions.size()), conditions.begin()) == 0;
    }

    scmp_filter_ctx ctx_;
    bool ok_;
};

}  // namespace

std::optional<SeccompProfile> seccompProfileNamed(std::string_view name) {
    if (name == "standard") return SeccompProfile::standard;
    if (name == "files") return SeccompProfile::files;
    return std::nullopt;
}

std::vector<sock_filter> buildSeccompFilter(SeccompProfile profile) {
    FilterBuilder filter;
    for (int call : standardCalls) filter.allow(call);
    if (profile == SeccompProfile::files)
        for (int call : fileCalls) filter.allow(call);

    // Threads only: no new process, and no new namespace with it.
    constexpr uint64_t cloneCheck = CLONE_THREAD | CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                    CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
    filter.allowIf(SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, cloneCheck, CLONE_THREAD)});
    // Its flags sit in memory the filter cannot read; the C library falls back to clone.
    filter.fail(SCMP_SYS(clone3), ENOSYS);

    // No mode or owner changes at all (the chmod and chown families, fchmodat2 included, are not
    // on the list): a service of a non-root client runs as the client's uid, and a descriptor it
    // was handed, or its /proc/self/fd path, would let it change the client's file outside.
    // No setuid or setgid bits as the mode of a new file or folder either (creat is refused whole). openat2's mode lies in
    // memory the filter cannot read; the container is mounted nosuid.
    constexpr uint64_t privilegedBits = S_ISUID | S_ISGID;
    filter.allowIf(SCMP_SYS(open), {SCMP_A2(SCMP_CMP_MASKED_EQ, privilegedBits, 0)});
    filter.allowIf(SCMP_SYS(openat), {SCMP_A3(SCMP_CMP_MASKED_EQ, privilegedBits, 0)});
    filter.allowIf(SCMP_SYS(mkdir), {SCMP_A1(SCMP_CMP_MASKED_EQ, privilegedBits, 0)});
    filter.allowIf(SCMP_SYS(mkdirat), {SCMP_A2(SCMP_CMP_MASKED_EQ, privilegedBits, 0)});

    // Descriptor flags, locks and seals of its own descriptors; no signals on I/O (F_SETOWN,
    // F_SETSIG), leases or directory notifications.
    for (int command : {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETLK, F_SETLK, F_SETLKW,
                        F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW, F_ADD_SEALS, F_GET_SEALS, F_GETPIPE_SZ})
        filter.allowIf(SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, uint64_t(command), 0)});

    // Connected pairs only: no named or abstract sockets to bind, connect to or send to. A
    // datagram pair could still address a named socket, so streams and sequenced packets only.
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET})
        filter.allowIf(SCMP_SYS(socketpair),
                       {SCMP_A0(SCMP_CMP_EQ, AF_UNIX, 0), SCMP_A1(SCMP_CMP_MASKED_EQ, 0xF, uint64_t(type))});
    filter.allowIf(SCMP_SYS(sendto), {SCMP_A4(SCMP_CMP_EQ, 0, 0)});
    filter.fail(SCMP_SYS(socket), EACCES);
    filter.fail(SCMP_SYS(connect), EACCES);

    // The process's own limits only. Affinities may be read (threads ask by their own id).
    filter.allowIf(SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0, 0)});
    filter.allow(SCMP_SYS(sched_getaffinity));

    // Thread names, names of anonymous mappings, dumpability.
    for (int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_SET_VMA})
        filter.allowIf(SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, uint64_t(option), 0)});

    // Reading terminal settings, counting readable bytes, descriptor flags and the sandbox
    // self-check's namespace-owner question; never TIOCSTI. The request is 32 bits wide in the kernel.
    for (unsigned long request : {0ul + TCGETS, 0ul + FIONREAD, 0ul + FIONBIO, 0ul + FIOCLEX, 0ul + FIONCLEX, 0ul + NS_GET_USERNS})
        filter.allowIf(SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, request)});
    return filter.exported();
}

}  // namespace bw::ipc
