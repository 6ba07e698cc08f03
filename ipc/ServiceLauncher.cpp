#include "ipc/ServiceLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "ipc/Frame.h"
#include "ipc/FrameSocket.h"
#include "ipc/IoReactor.h"
#include "ipc/Sandbox.h"
#include "ipc/SandboxSelfCheck.h"
#include "ipc/ServiceBundle.h"
#include "platform/SerialQueue.h"

extern char** environ;

namespace bw::ipc {

namespace {

// Watches one launched process and reaps it when it ends.
struct ExitWatch {
    std::mutex mutex;
    UniqueFd pidfd;
    uint64_t token = 0;
    bool reaped = false;
};

std::vector<std::string> childEnvironment(bool sandboxed, const std::string& identifier,
                                          const std::filesystem::path& container) {
    std::vector<std::string> env;
    auto replaced = [&](std::string_view entry) {
        for (std::string_view name : {std::string_view(containerIdVariable), std::string_view("HOME"),
                                      std::string_view("TMPDIR")}) {
            if (!sandboxed && name != containerIdVariable) continue;
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
                return true;
        }
        return false;
    };
    for (char** e = environ; e && *e; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    if (sandboxed) {
        env.push_back(std::string(containerIdVariable) + "=" + identifier);
        env.push_back("HOME=" + container.string());
        env.push_back("TMPDIR=" + (container / "tmp").string());
    }
    return env;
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
    pid_t pid = 0;
    std::optional<int> lastExitStatus;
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
    return std::shared_ptr<ServiceLauncher>(new ServiceLauncher(std::move(applicationDirectory), options));
}

ServiceLauncher::ServiceLauncher(std::filesystem::path applicationDirectory, LaunchOptions options)
    : applicationDirectory_(std::move(applicationDirectory)), options_(options) {}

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
            service->pid = 0;
        }
        if (!service->control) {
            auto launched = launchThread().sync([&] { return launch(*service); });
            if (!launched) return unexpected(launched.error());
        }
        switch (sendFrame(service->control.get(), *encoded, SendMode::noWait)) {
        case SocketStatus::ok: return LaunchedConnection{std::move(mine), service->pid};
        case SocketStatus::wouldBlock:
            // Not yet reaped, so the pid still names it.
            ::kill(service->pid, SIGKILL);
            break;
        case SocketStatus::closed: break;  // it is ending
        default:
            // Our own failure (too many descriptors in flight, say): the service is healthy.
            return unexpected(LaunchError::launchFailed);
        }
        service->control.reset();
        service->pid = 0;
    }
    return unexpected(LaunchError::launchFailed);
}

Expected<bool, LaunchError> ServiceLauncher::launch(Service& service) {
    const bool sandboxed = options_.sandboxed;
    std::filesystem::path container;
    std::optional<PreparedSandbox> sandbox;
    if (sandboxed) {
        auto made = makeContainerDirectory(service.bundle.bundleIdentifier);
        if (!made) return unexpected(LaunchError::sandboxFailed);
        container = *made;
        auto prepared = PreparedSandbox::prepare(SandboxProfile::forService(service.bundle, container));
        if (!prepared) return unexpected(LaunchError::sandboxFailed);
        sandbox = std::move(*prepared);
    }

    std::string executable = service.bundle.executablePath().string();
    std::vector<std::string> env = childEnvironment(sandboxed, service.bundle.bundleIdentifier, container);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {executable.data(), nullptr};

    UniqueFd controlMine, controlTheirs;
    if (!makeSocketPair(controlMine, controlTheirs)) return unexpected(LaunchError::launchFailed);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int errorPipe[2];
    if (!devNull || ::pipe2(errorPipe, O_CLOEXEC) != 0) return unexpected(LaunchError::launchFailed);
    UniqueFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);

    pid_t pid = ::fork();
    if (pid < 0) return unexpected(LaunchError::launchFailed);
    if (pid == 0) {
        // The child of a threaded process: system calls only from here to exec.
        int error = sandbox ? sandbox->applyInChild() : 0;
        int control = ::fcntl(controlTheirs.get(), F_DUPFD_CLOEXEC, 10);
        int report = ::fcntl(errorWrite.get(), F_DUPFD_CLOEXEC, 10);
        int input = ::fcntl(devNull.get(), F_DUPFD_CLOEXEC, 10);
        if (!error && (control < 0 || report < 0 || input < 0)) error = errno;
        if (!error && (::dup2(input, 0) < 0 || ::dup2(control, 3) < 0 || ::dup3(report, 4, O_CLOEXEC) < 0))
            error = errno;
        if (!error) {
            ::syscall(SYS_close_range, 5u, ~0u, 0u);
            ::execve(argv[0], argv, envp.data());
            error = errno;
        }
        int out = report >= 0 ? 4 : errorWrite.get();
        (void)!::write(out, &error, sizeof error);
        ::_exit(127);
    }
    errorWrite.reset();
    controlTheirs.reset();
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(errorRead.get(), &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        return unexpected(LaunchError::launchFailed);
    }

    service.control = std::move(controlMine);
    service.pid = pid;

    auto watch = std::make_shared<ExitWatch>();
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
            });
        });
    }
    return true;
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
    if ((waited == pid || gone) && it->second->pid == pid) {
        it->second->pid = 0;
        it->second->control.reset();
    }
}

}  // namespace bw::ipc
