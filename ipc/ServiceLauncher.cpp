#include "ipc/ServiceLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "ipc/Frame.h"
#include "ipc/FrameSocket.h"
#include "ipc/IoReactor.h"
#include "ipc/Sandbox.h"
#include "ipc/ServiceCgroup.h"
#include "ipc/SandboxSelfCheck.h"
#include "ipc/ServiceBundle.h"
#include "platform/SerialQueue.h"

extern char** environ;

namespace bw::ipc {

// Whom a service runs as: the client's own uid, or "nobody" when the client is root.
struct ServiceIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    bool switchUser = false;
};

namespace {

// Watches one launched process and reaps it when it ends.
struct ExitWatch {
    std::mutex mutex;
    UniqueFd pidfd;
    uint64_t token = 0;
    bool reaped = false;
    std::shared_ptr<ServiceCgroup> cgroup;  // removed once the process and the service are gone
};

// A service killed with bubblewrap may still be exiting: its cgroup empties a moment later.
void removeCgroup(std::shared_ptr<ServiceCgroup> cgroup, int attempts = 50) {
    if (!cgroup || cgroup->remove() || attempts == 0) return;
    SerialQueue::global(QualityOfService::utility).after(0.1, [cgroup, attempts] { removeCgroup(cgroup, attempts - 1); });
}

// Unsandboxed, a service gets the client's environment without the container id.
std::vector<std::string> unsandboxedEnvironment() {
    std::vector<std::string> env;
    const std::string prefix = std::string(containerIdVariable) + "=";
    for (char** e = environ; e && *e; ++e)
        if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.emplace_back(*e);
    return env;
}

ServiceIdentity serviceIdentity() {
    ServiceIdentity identity;
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (::geteuid() == 0) {
        identity = {65534, 65534, "/nonexistent", true};
        if (::getpwnam_r("nobody", &entry, buffer, sizeof buffer, &found) == 0 && found)
            identity = {found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : "", true};
    } else {
        identity = {::getuid(), ::getgid(), "", false};
        if (::getpwuid_r(identity.uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            identity.home = found->pw_dir;
    }
    return identity;
}

// Where bubblewrap writes what it started ("child-pid"), for the launcher to name the service.
constexpr int infoDescriptor = 5;

// The "child-pid" of bubblewrap's info, read as it arrives; 0 when none comes in time.
pid_t readChildPid(int fd) {
    std::string text;
    char buffer[256];
    pollfd ready{fd, POLLIN, 0};
    while (text.find('}') == std::string::npos && text.size() < 4096 && ::poll(&ready, 1, 10000) == 1) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    size_t at = text.find("\"child-pid\"");
    if (at == std::string::npos || (at = text.find(':', at)) == std::string::npos) return 0;
    long pid = std::strtol(text.c_str() + at + 1, nullptr, 10);
    return pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
}

// Bubblewrap's command line: the namespaces, the minimal root and the cleared environment, then
// the sandbox helper, which applies the rest and executes the service.
std::vector<std::string> bubblewrapCommand(const ServiceBundle& bundle, const SandboxProfile& profile,
                                           const std::filesystem::path& bubblewrap,
                                           const std::filesystem::path& helper, const std::string& home) {
    // The service is the sandbox's pid 1: no init of bubblewrap's, unfiltered, shares its namespace.
    // It stays in the client's session: a session of its own is a scheduling group of its own, which
    // a busy machine can leave without a turn for seconds while the client waits on it. What a new
    // session guards against, typing into a terminal, the filter refuses (TIOCSTI), and the sandbox
    // holds no terminal to type into.
    std::vector<std::string> a = {bubblewrap.string(), "--as-pid-1", "--unshare-user", "--unshare-pid", "--unshare-net",
                                  "--unshare-ipc", "--unshare-uts", "--unshare-cgroup", "--die-with-parent",
                                  "--clearenv", "--setenv", std::string(containerIdVariable), bundle.bundleIdentifier,
                                  "--setenv", "HOME", profile.container.string(), "--setenv", "TMPDIR",
                                  (profile.container / "tmp").string()};
    // Formatting and time zones follow the client's.
    for (const char* name : {"LANG", "LC_ALL", "TZ"})
        if (const char* value = std::getenv(name)) a.insert(a.end(), {"--setenv", name, value});
    a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
    std::error_code ec;
    for (const char* path : {"/lib", "/lib64", "/bin", "/sbin"}) {
        if (std::filesystem::is_symlink(path, ec))
            a.insert(a.end(), {"--symlink", std::filesystem::read_symlink(path, ec).string(), path});
        else
            a.insert(a.end(), {"--ro-bind-try", path, path});
    }
    for (const char* path : {"/etc/ld.so.cache", "/etc/localtime", "/etc/passwd", "/etc/group"})
        a.insert(a.end(), {"--ro-bind-try", path, path});
    // The devices a service may use, bound one by one: bubblewrap's own /dev would make it run
    // the helper in a user namespace that cannot mount the container.
    a.insert(a.end(), {"--proc", "/proc"});
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"})
        a.insert(a.end(), {"--dev-bind", device, device});
    // The home directory exists, empty, so the self-check can show that it cannot be listed.
    const std::filesystem::path homePath(home);
    if (homePath.is_absolute() && homePath != "/" && *std::next(homePath.begin()) != "usr" &&
        *std::next(homePath.begin()) != "proc" && *std::next(homePath.begin()) != "dev")
        a.insert(a.end(), {"--dir", home});
    // The helper mounts the container: bubblewrap can limit a tmpfs's size, not its files.
    a.insert(a.end(), {"--dir", profile.container.string(), "--ro-bind", bundle.path.string(), bundle.path.string(),
                       "--ro-bind", helper.string(), helper.string(), "--cap-add", "CAP_SYS_ADMIN"});
    // Only the container stays writable, whatever Landlock offers.
    a.insert(a.end(), {"--remount-ro", "/", "--info-fd", std::to_string(infoDescriptor), "--", helper.string()});
    for (auto& argument : profile.arguments()) a.push_back(std::move(argument));
    a.insert(a.end(), {"--", bundle.executablePath().string()});
    return a;
}

// True once `pid` has begun to exit. Its descriptors are released in no fixed order, so a client
// can see one connection end while the control socket still takes new connections that would
// then die with the process.
bool isExiting(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;  // then the control socket tells
    char text[512];
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    std::string_view stat(text, size_t(n));
    // "pid (comm) state ppid pgrp session tty tpgid flags ..."; comm may hold anything.
    size_t at = stat.rfind(')');
    if (at == std::string_view::npos) return false;
    stat.remove_prefix(at + 1);
    unsigned long flags = 0;
    char state = 0;
    if (std::sscanf(std::string(stat).c_str(), " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return false;
    constexpr unsigned long exitingFlag = 0x4;  // PF_EXITING
    return state == 'Z' || state == 'X' || (flags & exitingFlag) != 0;
}

std::string mebibytes(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Without a cgroup of its own, what holds a service and what does not.
std::string uncappedNote(const ServiceBundle& bundle) {
    std::string note = "runs without a cgroup (none with the memory and pids controllers is delegated to this client): ";
    note += bundle.memoryLimit ? "its memory limit of " + mebibytes(*bundle.memoryLimit) + " is not in force"
                               : "nothing caps its memory as a whole";
    note += ", nor its task limit; memfds and its container count against no limit. It runs under ";
    std::vector<std::string> held;
    if (bundle.dataLimit) held.push_back("a data limit of " + mebibytes(*bundle.dataLimit));
    if (bundle.addressSpaceLimit) held.push_back("an address-space limit of " + mebibytes(*bundle.addressSpaceLimit));
    held.push_back("its per-process limits");
    for (size_t i = 0; i < held.size(); ++i) note += (i ? i + 1 == held.size() ? " and " : ", " : "") + held[i];
    note += " alone";
    return note;
}

// Services are started from this one thread, which lives as long as the process: a service dies
// with the thread that started it.
SerialQueue& launchThread() {
    static SerialQueue* queue = new SerialQueue("bw.ipc.launch");
    return *queue;
}

}  // namespace

struct ServiceLauncher::Service {
    ServiceBundle bundle;
    UniqueFd control;
    pid_t pid = 0;      // the service itself
    pid_t launched = 0;  // our child: bubblewrap, or the service when unsandboxed
    uint64_t generation = 0;  // counts launches, so timers and leases know their process
    int openConnections = 0;
    std::shared_ptr<SerialQueue::Scheduled> idleTimer, wallClockTimer;
    std::optional<int> lastExitStatus;
    bool toldUncapped = false;
};

std::shared_ptr<ServiceLauncher> ServiceLauncher::shared() {
    static std::shared_ptr<ServiceLauncher> launcher = [] {
        std::error_code ec;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        return make(executable.parent_path().parent_path().parent_path());
    }();
    return launcher;
}

std::shared_ptr<ServiceLauncher> ServiceLauncher::make(std::filesystem::path applicationDirectory,
                                                       LaunchOptions options) {
    // Bubblewrap runs elsewhere than here: a relative path would name nothing there.
    std::error_code ec;
    if (auto absolute = std::filesystem::absolute(applicationDirectory, ec); !ec)
        applicationDirectory = absolute.lexically_normal();
    return std::shared_ptr<ServiceLauncher>(new ServiceLauncher(std::move(applicationDirectory), options));
}

ServiceLauncher::ServiceLauncher(std::filesystem::path applicationDirectory, LaunchOptions options)
    : applicationDirectory_(std::move(applicationDirectory)), options_(options) {
    // Without one, each service's first launch says which of its limits are then not in force.
    static const std::optional<std::filesystem::path> delegated = ServiceCgroup::delegatedParent();
    cgroupParent_ = options_.cgroupParent ? options_.cgroupParent : options_.sandboxed ? delegated : std::nullopt;
}

// Closing the control sockets tells each service that its client is gone; they then exit.
ServiceLauncher::~ServiceLauncher() = default;

pid_t ServiceLauncher::processIdentifier(std::string_view serviceName) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(std::string(serviceName));
    return it == services_.end() ? 0 : it->second->pid;
}

std::optional<int> ServiceLauncher::lastExitStatus(std::string_view serviceName) const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(std::string(serviceName));
    return it == services_.end() ? std::nullopt : it->second->lastExitStatus;
}

Expected<LaunchedConnection, LaunchError> ServiceLauncher::connect(std::string_view serviceName) {
    std::lock_guard lock(mutex_);
    auto& service = services_[std::string(serviceName)];
    if (!service) {
        auto bundle = ServiceBundle::find(applicationDirectory_, serviceName);
        if (!bundle) {
            services_.erase(std::string(serviceName));
            return unexpected(LaunchError::noSuchService);
        }
        service = std::make_shared<Service>();
        service->bundle = std::move(*bundle);
    }
    UniqueFd mine, theirs;
    if (!makeSocketPair(mine, theirs)) return unexpected(LaunchError::launchFailed);
    Frame frame;
    frame.kind = FrameKind::newConnection;
    frame.values.emplace_back(FileHandle(std::move(theirs)));
    auto encoded = encodeFrame(frame);
    if (!encoded) return unexpected(LaunchError::launchFailed);
    // Nothing here waits on the service: a control socket it does not read is a hung service.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (service->control && isExiting(service->pid)) {
            service->control.reset();
            service->pid = service->launched = 0;
        }
        if (!service->control) {
            auto launched = launchThread().sync([&] { return launch(*service); });
            if (!launched) return unexpected(launched.error());
        }
        switch (sendFrame(service->control.get(), *encoded, SendMode::noWait)) {
        case SocketStatus::ok:
            return LaunchedConnection{std::move(mine), service->pid, lease(std::string(serviceName), *service)};
        case SocketStatus::wouldBlock:
            // Not yet reaped, so the pid still names it; the service dies with it.
            ::kill(service->launched, SIGKILL);
            break;
        case SocketStatus::closed: break;  // it is ending
        default:
            // Our own failure (too many descriptors in flight, say): the service is healthy.
            return unexpected(LaunchError::launchFailed);
        }
        service->control.reset();
        service->pid = service->launched = 0;
    }
    return unexpected(LaunchError::launchFailed);
}

// What one launch gathers, phase by phase.
struct ServiceLauncher::Launch {
    Service& service;
    bool sandboxed = true;
    ServiceIdentity identity = {};
    std::vector<std::string> args = {}, env = {};
    std::shared_ptr<ServiceCgroup> cgroup = {};
    UniqueFd controlMine = {}, controlTheirs = {}, devNull = {}, errorRead = {}, errorWrite = {}, infoRead = {},
             infoWrite = {}, logRead = {}, logWrite = {};
    pid_t child = 0;       // bubblewrap, or the service when unsandboxed
    pid_t servicePid = 0;  // the service itself
};

namespace {

bool makePipe(UniqueFd& read, UniqueFd& write) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return true;
}

// The child of a threaded process: system calls only, from fork to exec. Reports the errno of the
// step that failed on the error pipe (or descriptor 4 once it is there).
[[noreturn]] void execChild(const ServiceIdentity& identity, bool sandboxed, int cgroupProcs, int controlTheirs,
                            int errorWrite, int devNull, int infoWrite, int logWrite, char* const* argv,
                            char* const* envp) {
    int error = 0;
    // An ignored SIGCHLD and blocked signals would pass through exec: bubblewrap could
    // then not wait for the service.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &standard, nullptr);
    // The log closes its end once the service has said all it may: its writes then fail
    // instead of ending it.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignored, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Into the service's cgroup first: bubblewrap and all it starts stay there.
    if (cgroupProcs >= 0 && ::write(cgroupProcs, "0", 1) != 1) error = errno;
    if (!error && identity.switchUser &&
        (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
         ::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
         ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0))
        error = errno;
    int control = ::fcntl(controlTheirs, F_DUPFD_CLOEXEC, 10);
    int report = ::fcntl(errorWrite, F_DUPFD_CLOEXEC, 10);
    int input = ::fcntl(devNull, F_DUPFD_CLOEXEC, 10);
    int info = ::fcntl(infoWrite, F_DUPFD_CLOEXEC, 10);
    int log = ::fcntl(logWrite, F_DUPFD_CLOEXEC, 10);
    if (!error && (control < 0 || report < 0 || input < 0 || info < 0 || log < 0)) error = errno;
    if (!error && (::dup2(input, 0) < 0 || ::dup2(control, 3) < 0)) error = errno;
    // Sandboxed, the service never sees the client's output, its errors reach the client's
    // log through a pipe, and the helper reports on 4.
    if (!error && sandboxed &&
        (::dup2(input, 1) < 0 || ::dup2(log, 2) < 0 || ::dup2(report, 4) < 0 || ::dup2(info, infoDescriptor) < 0))
        error = errno;
    if (!error && !sandboxed && ::dup3(report, 4, O_CLOEXEC) < 0) error = errno;
    if (!error) {
        ::syscall(SYS_close_range, unsigned(sandboxed ? infoDescriptor + 1 : 5), ~0u, 0u);
        ::execve(argv[0], argv, envp);
        error = errno;
    }
    int out = report >= 0 ? 4 : errorWrite;
    (void)!::write(out, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Expected<bool, LaunchError> ServiceLauncher::launch(Service& service) {
    Launch launch{.service = service, .sandboxed = options_.sandboxed};
    for (auto phase : {&ServiceLauncher::prepareCommand, &ServiceLauncher::joinCgroup, &ServiceLauncher::openChannels,
                       &ServiceLauncher::startProcess, &ServiceLauncher::awaitSandbox})
        if (auto done = (this->*phase)(launch); !done) return done;
    adopt(launch);
    return true;
}

Expected<bool, LaunchError> ServiceLauncher::prepareCommand(Launch& launch) {
    Service& service = launch.service;
    if (!launch.sandboxed) {
        launch.args = {service.bundle.executablePath().string()};
        launch.env = unsandboxedEnvironment();
        return true;
    }
    auto profile = SandboxProfile::forService(service.bundle);
    if (auto it = options_.seccompProfiles.find(service.bundle.bundleIdentifier); it != options_.seccompProfiles.end())
        profile.seccomp = it->second;
    if (options_.landlockAbiLimit) profile.landlockAbiLimit = *options_.landlockAbiLimit;
    // Without Landlock a service could read and write whatever its uid can in the few
    // folders it sees: no service runs that way.
    if (std::min(landlockAbi(), profile.landlockAbiLimit) < 1) {
        note(service, "not launched: this kernel offers no Landlock, which the service sandbox needs");
        return unexpected(LaunchError::noLandlock);
    }
    // The helper refuses a sandbox that shares any of these with us.
    auto ours = NamespaceSet::ofThisProcess();
    if (!ours) {
        note(service, "not launched: the launcher cannot read its own namespaces");
        return unexpected(LaunchError::sandboxFailed);
    }
    profile.launcherNamespaces = *ours;
    launch.identity = serviceIdentity();
    std::filesystem::path helper = options_.sandboxHelper.empty() ? BW_SANDBOX_HELPER : options_.sandboxHelper;
    std::filesystem::path bubblewrap = options_.bubblewrap.empty() ? "/usr/bin/bwrap" : options_.bubblewrap;
    launch.args = bubblewrapCommand(service.bundle, profile, bubblewrap, helper, launch.identity.home);
    return true;
}

Expected<bool, LaunchError> ServiceLauncher::joinCgroup(Launch& launch) {
    Service& service = launch.service;
    if (!launch.sandboxed) return true;
    if (!cgroupParent_) {
        if (!service.toldUncapped) {
            service.toldUncapped = true;
            note(service, uncappedNote(service.bundle));
        }
        return true;
    }
    const CgroupLimits limits{service.bundle.memoryLimit.value_or(CgroupLimits{}.memoryBytes),
                              SandboxLimits{}.processes};
    auto made = ServiceCgroup::make(*cgroupParent_,
                                    "bw-" + std::to_string(::getpid()) + "-" + service.bundle.bundleIdentifier + "-" +
                                        std::to_string(service.generation + 1),
                                    limits);
    // Where one is delegated, no service runs outside it.
    if (!made) {
        note(service, "not launched: " + made.error());
        return unexpected(LaunchError::sandboxFailed);
    }
    launch.cgroup = std::move(*made);
    return true;
}

Expected<bool, LaunchError> ServiceLauncher::openChannels(Launch& launch) {
    launch.devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!makeSocketPair(launch.controlMine, launch.controlTheirs) || !launch.devNull ||
        !makePipe(launch.errorRead, launch.errorWrite) || !makePipe(launch.infoRead, launch.infoWrite) ||
        !makePipe(launch.logRead, launch.logWrite))
        return unexpected(LaunchError::launchFailed);
    return true;
}

Expected<bool, LaunchError> ServiceLauncher::startProcess(Launch& launch) {
    // Built before the fork: the child may not allocate.
    std::vector<char*> argv, envp;
    for (auto& a : launch.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : launch.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int cgroupProcs = launch.cgroup ? launch.cgroup->procsDescriptor() : -1;
    launch.child = ::fork();
    if (launch.child < 0) return unexpected(LaunchError::launchFailed);
    if (launch.child == 0)
        execChild(launch.identity, launch.sandboxed, cgroupProcs, launch.controlTheirs.get(), launch.errorWrite.get(),
                  launch.devNull.get(), launch.infoWrite.get(), launch.logWrite.get(), argv.data(), envp.data());
    launch.errorWrite.reset();
    launch.infoWrite.reset();
    launch.logWrite.reset();
    // From the start, so bubblewrap's and the helper's complaints are heard too.
    if (launch.sandboxed)
        collectServiceLog(std::move(launch.logRead), launch.service.bundle.bundleIdentifier, options_.serviceLog);
    launch.controlTheirs.reset();
    return true;
}

Expected<bool, LaunchError> ServiceLauncher::awaitSandbox(Launch& launch) {
    // Unsandboxed, the end of the pipe at exec is success; sandboxed, the helper says so.
    int childError = launch.sandboxed ? -1 : 0;
    pollfd ready{launch.errorRead.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) == 1) {
        ssize_t n;
        do {
            n = ::read(launch.errorRead.get(), &childError, sizeof childError);
        } while (n < 0 && errno == EINTR);
        if (n == 0 && !launch.sandboxed) childError = 0;
        if (n != 0 && n != sizeof childError) childError = -1;
    }
    // Sandboxed, the service is bubblewrap's child, in its own PID namespace.
    launch.servicePid = childError != 0 ? 0 : launch.sandboxed ? readChildPid(launch.infoRead.get()) : launch.child;
    if (childError == 0 && launch.servicePid != 0) return true;
    if (launch.sandboxed)
        note(launch.service, std::string("not launched: the sandbox did not start") +
                                 (childError > 0 ? std::string(": ") + std::strerror(childError) : std::string()));
    ::kill(launch.child, SIGKILL);
    ::waitpid(launch.child, nullptr, 0);
    removeCgroup(std::move(launch.cgroup));
    return unexpected(launch.sandboxed ? LaunchError::sandboxFailed : LaunchError::launchFailed);
}

void ServiceLauncher::adopt(Launch& launch) {
    Service& service = launch.service;
    const pid_t pid = launch.child;
    service.control = std::move(launch.controlMine);
    service.pid = launch.servicePid;
    service.launched = pid;
    service.openConnections = 0;
    const uint64_t generation = ++service.generation;
    if (service.idleTimer) service.idleTimer->cancel();
    if (service.wallClockTimer) service.wallClockTimer->cancel();
    if (service.bundle.wallClockLimit) {
        std::weak_ptr<ServiceLauncher> weak = weak_from_this();
        service.wallClockTimer = SerialQueue::global(QualityOfService::utility)
                                     .after(*service.bundle.wallClockLimit, [weak, name = service.bundle.bundleIdentifier, generation] {
                                         if (auto self = weak.lock()) self->expire(name, generation, false);
                                     });
    }

    auto watch = std::make_shared<ExitWatch>();
    watch->cgroup = std::move(launch.cgroup);
    watch->pidfd.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (watch->pidfd) {
        std::lock_guard guard(watch->mutex);
        std::weak_ptr<ServiceLauncher> weak = weak_from_this();
        std::string name = service.bundle.bundleIdentifier;
        // The reactor only hands the exit on: waiting and the launcher's lock belong elsewhere.
        watch->token = IoReactor::shared().watch(watch->pidfd.get(), [watch, weak, name, pid] {
            {
                std::lock_guard guard(watch->mutex);
                if (watch->reaped) return;
                watch->reaped = true;
                IoReactor::shared().unwatch(watch->token);
            }
            SerialQueue::global(QualityOfService::utility).async([watch, weak, name, pid] {
                if (auto self = weak.lock()) {
                    self->reap(name, pid);
                } else {
                    ::waitpid(pid, nullptr, WNOHANG);
                }
                removeCgroup(std::move(watch->cgroup));
            });
        });
    }
}

std::shared_ptr<void> ServiceLauncher::lease(const std::string& name, Service& service) {
    ++service.openConnections;
    if (service.idleTimer) service.idleTimer->cancel();
    std::weak_ptr<ServiceLauncher> weak = weak_from_this();
    const uint64_t generation = service.generation;
    // The connection may let go on any thread, its own lock held: the count changes off it.
    return std::shared_ptr<void>(nullptr, [weak, name, generation](void*) {
        SerialQueue::global(QualityOfService::utility).async([weak, name, generation] {
            if (auto self = weak.lock()) self->released(name, generation);
        });
    });
}

void ServiceLauncher::released(const std::string& name, uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(name);
    if (it == services_.end() || it->second->generation != generation || it->second->pid == 0) return;
    Service& service = *it->second;
    if (--service.openConnections > 0 || !service.bundle.idleTimeLimit) return;
    std::weak_ptr<ServiceLauncher> weak = weak_from_this();
    service.idleTimer = SerialQueue::global(QualityOfService::utility).after(*service.bundle.idleTimeLimit, [weak, name, generation] {
        if (auto self = weak.lock()) self->expire(name, generation, true);
    });
}

void ServiceLauncher::expire(const std::string& name, uint64_t generation, bool ifIdle) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(name);
    if (it == services_.end()) return;
    Service& service = *it->second;
    if (service.generation != generation || service.launched == 0 || (ifIdle && service.openConnections > 0)) return;
    // Not yet reaped (that takes this lock), so the pid still names our child; the service dies
    // with it, and the next connection launches a new one.
    ::kill(service.launched, SIGKILL);
    service.control.reset();
    service.pid = service.launched = 0;
}

void ServiceLauncher::note(const Service& service, std::string_view line) const {
    note(service.bundle.bundleIdentifier, line);
}

void ServiceLauncher::note(std::string_view serviceName, std::string_view line) const {
    // Under a name of its own, which no service's standard error comes under.
    postServiceLogLine(options_.serviceLog, launcherLogName, std::string(serviceName) + ": " + std::string(line));
}

void ServiceLauncher::serviceEnded(std::string_view serviceName, pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = services_.find(std::string(serviceName));
    if (it == services_.end() || !it->second || pid <= 0 || it->second->pid != pid) return;
    // The exit watch still reaps the process when it ends.
    it->second->control.reset();
    it->second->pid = it->second->launched = 0;
}

void ServiceLauncher::reap(const std::string& name, pid_t pid) {
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: reaped elsewhere (or SIGCHLD ignored).
    const bool gone = waited < 0 && errno == ECHILD;
    std::lock_guard lock(mutex_);
    auto it = services_.find(name);
    if (it == services_.end()) return;
    if (waited == pid)
        it->second->lastExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if ((waited == pid || gone) && it->second->launched == pid) {
        it->second->pid = it->second->launched = 0;
        it->second->control.reset();
    }
}

}  // namespace bw::ipc
