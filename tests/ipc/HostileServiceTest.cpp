// A service taken over by an attacker, launched through the real launcher: what it tries against
// its client and the machine fails, and the client keeps answering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "ipc/Connection.h"
#include "ipc/Frame.h"
#include "ipc/FrameSocket.h"
#include "ipc/ServiceCgroup.h"
#include "ipc/ServiceBundle.h"
#include "ipc/ServiceLauncher.h"
#include "tests/ipc/EchoProtocol.h"
#include "tests/ipc/HostileProtocol.h"
#ifdef BW_STRANDEL_APP_DIR
#include "remote/StrandelXPCProtocol.h"
#include "service/ProxySink.h"
#endif

extern char** environ;

namespace bw::ipc {
namespace {

class Signal {
public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool waitFor(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

int64_t statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + std::strlen(name));
    return -1;
}

// Runs the current test again in a child process as "nobody", for what a non-root client's services
// can try: they run as the client's own uid. True in a root client, which then only checks how the
// child did; false where the test goes on itself.
bool ranAgainAsNonRoot() {
    if (::geteuid() != 0) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string self = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        // A child of a threaded process: system calls only until exec.
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
            ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
            ::_exit(126);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    EXPECT_GT(child, 0);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody: status " << status;
    return true;
}

// A launcher's log, held by the sink that fills it: a line can arrive after the test that waited
// for another has ended (a launcher's note queued behind the helper's complaint).
struct SharedLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;  // the services' own, not the launcher's notes
    std::string text;                // every line

    static ServiceLogSink sinkInto(std::shared_ptr<SharedLog> log) {
        return [log](std::string_view service, std::string_view line) {
            std::lock_guard lock(log->mutex);
            if (service != launcherLogName) log->lines.emplace_back(line);
            log->text += std::string(line) + "\n";
            log->changed.notify_all();
        };
    }
    void clear() {
        std::lock_guard lock(mutex);
        lines.clear();
        text.clear();
    }
    bool waitForText(std::string_view needle) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return text.find(needle) != std::string::npos; });
    }
};

// Runs the current test again in child processes that are each the first process of new PID,
// network, IPC, UTS, cgroup and mount namespaces, as a client in a container is: once as root and
// once as "nobody". True in the outer process, which only checks how the children did; false in a
// child, where the test goes on.
bool ranAgainInNamespacesOfItsOwn() {
    constexpr const char* marker = "BW_TEST_CLIENT_IN_NAMESPACES";
    if (std::getenv(marker)) return false;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env = {std::string(marker) + "=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (bool asNobody : {false, true}) {
        std::vector<std::string> args = {
            "/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--net", "--ipc", "--uts", "--cgroup"};
        if (asNobody) args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        args.insert(args.end(), {self, filter});
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        EXPECT_GT(child, 0);
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "a client in namespaces of its own, as " << (asNobody ? "nobody" : "root") << ": status " << status;
    }
    return true;
}

class SandboxHostileService : public ::testing::Test {
protected:
    void SetUp() override {
        launcher = ServiceLauncher::make(BW_ECHO_APP_DIR);
        outsideFile = std::filesystem::temp_directory_path() / ("bw-hostile-" + std::to_string(::getpid()));
        std::ofstream(outsideFile) << "the user's data";
    }
    void TearDown() override {
        for (auto& c : connections) {
            c->invalidate();
            c->queue().sync([] {});
        }
        std::filesystem::remove(outsideFile);
        for (const auto& wrapper : wrappers) std::filesystem::remove(wrapper);
    }

    std::shared_ptr<Connection> connect(const char* name, std::shared_ptr<const Interface> interface) {
        auto connection = Connection::makeWithServiceName(name, launcher);
        connection->setRemoteInterface(std::move(interface));
        connection->setInvalidationHandler([this] { invalidated.raise(); });
        connection->resume();
        connections.push_back(connection);
        return connection;
    }
    std::shared_ptr<Connection> hostile() { return connect(test::hostileServiceName, test::hostileServiceInterface()); }
    std::shared_ptr<Connection> hostile(LaunchOptions options) {
        launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, std::move(options));
        return hostile();
    }

    int64_t attempt(const std::shared_ptr<Connection>& connection, const std::string& what) {
        auto answer = call(connection, "attempt:reply:", {what});
        return answer && answer->asInt64() ? *answer->asInt64() : -1;
    }
    std::string report(const std::shared_ptr<Connection>& connection, const std::string& what) {
        auto answer = call(connection, "report:reply:", {what});
        return answer && answer->asText() ? *answer->asText() : "no answer";
    }
    std::string ourPid() const { return std::to_string(::getpid()); }

    // A bubblewrap that passes on its arguments less those matching `dropped` (a shell pattern).
    std::filesystem::path bubblewrapWithout(const char* dropped) {
        const auto wrapper = std::filesystem::temp_directory_path() /
                             ("bw-hostile-bwrap-" + ourPid() + "-" + std::to_string(::getuid()));
        std::ofstream(wrapper) << "#!/bin/sh\nn=$#\nwhile [ $n -gt 0 ]; do a=$1; shift; n=$((n-1))\n"
                               << "case $a in " << dropped << ") ;; *) set -- \"$@\" \"$a\";; esac\ndone\n"
                               << "exec /usr/bin/bwrap \"$@\"\n";
        std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
        wrappers.push_back(wrapper);
        return wrapper;
    }

    // The first reply value of a synchronous call; nothing when the call failed.
    std::optional<IpcValue> call(const std::shared_ptr<Connection>& connection, std::string_view selector,
                                 std::vector<IpcValue> arguments) {
        std::optional<IpcValue> answer;
        connection->synchronousRemoteObjectProxy([&](ConnectionError e) { errors.push_back(e); })
            ->call(selector, std::move(arguments), [&](const IpcArguments& a) { answer = a[0]; });
        return answer;
    }

    // The echo service still answers a call that passes a descriptor.
    bool echoAnswers() {
        auto echo = connect(test::echoServiceName, test::echoServiceInterface());
        UniqueFd file(::memfd_create("passed", MFD_CLOEXEC));
        if (::write(file.get(), "still here", 10) != 10) return false;
        auto answer = call(echo, "readFile:reply:", {FileHandle(std::move(file))});
        return answer && answer->asText() && *answer->asText() == "still here";
    }

    std::shared_ptr<ServiceLauncher> launcher;
    std::filesystem::path outsideFile;
    std::vector<std::filesystem::path> wrappers;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<ConnectionError> errors;
    Signal invalidated;
};

// A peer that stops reading fills its socket; our sends must still return at once, and the hung
// peer is timed out.
TEST_F(SandboxHostileService, SendsToAPeerThatStopsReadingNeverBlock) {
    auto connection = hostile();
    connection->setHungPeerTimeout(0.5);
    ASSERT_TRUE(call(connection, "report:reply:", {"home"}));
    auto proxy = connection->remoteObjectProxy(nullptr);
    proxy->send("stopReading", {});
    auto sender = std::async(std::launch::async, [&] {
        const std::string large(16000, 'x');
        for (int i = 0; i < 200; ++i) proxy->call("report:reply:", {large}, [](const IpcArguments&) {});
    });
    const bool returned = sender.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a send blocked on the full socket";
    EXPECT_TRUE(invalidated.waitFor(std::chrono::seconds(5))) << "the hung peer was not timed out";
    if (!returned) connection->invalidate();  // ends the blocked send
    sender.wait();
    EXPECT_TRUE(echoAnswers());
}

// A service that stops reading its control socket must not stall new connections, nor (through
// the launcher's lock) the exits of every other service.
TEST_F(SandboxHostileService, ServiceThatStopsReadingItsControlSocketIsReplaced) {
    auto connection = hostile();
    connection->remoteObjectProxy(nullptr)->send("stopAccepting", {});
    ASSERT_TRUE(call(connection, "report:reply:", {"home"}));
    const pid_t stuck = launcher->processIdentifier(test::hostileServiceName);
    auto connector = std::async(std::launch::async, [&] {
        int made = 0;
        for (int i = 0; i < 1500; ++i) made += launcher->connect(test::hostileServiceName) ? 1 : 0;
        return made;
    });
    ASSERT_EQ(connector.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "connecting blocked on the control socket";
    EXPECT_EQ(connector.get(), 1500);
    EXPECT_NE(launcher->processIdentifier(test::hostileServiceName), stuck);
    EXPECT_TRUE(echoAnswers());
}

// Connections to a service that takes none of them must not cost a thread each.
TEST_F(SandboxHostileService, AConnectionStormIsServedByBoundedThreads) {
    auto first = hostile();
    first->remoteObjectProxy(nullptr)->send("stopAccepting", {});
    ASSERT_TRUE(call(first, "report:reply:", {"home"}));
    const int64_t threadsBefore = statusField("Threads:");
    for (int i = 0; i < 2000; ++i)
        hostile()->remoteObjectProxy(nullptr)->call("report:reply:", {std::string("home")}, [](const IpcArguments&) {});
    const int64_t threadsDuring = statusField("Threads:");
    EXPECT_LT(threadsDuring - threadsBefore, int64_t(Connection::maxDeliveryThreadsPerService) + 16);
    // Connections made now are still served.
    launcher->serviceEnded(test::hostileServiceName, launcher->processIdentifier(test::hostileServiceName));
    EXPECT_TRUE(call(hostile(), "report:reply:", {"home"}));
    EXPECT_TRUE(echoAnswers());
}

// Reading the holes of a sealed memfd through a mapping would allocate every page of it.
TEST_F(SandboxHostileService, SparseOutOfLineTextIsRefused) {
    auto connection = hostile();
    const int64_t sharedBefore = statusField("RssShmem:");
    EXPECT_FALSE(call(connection, "sparseText:", {}));
    EXPECT_EQ(errors, std::vector<ConnectionError>{ConnectionError::invalid});
    EXPECT_TRUE(invalidated.waitFor(std::chrono::seconds(5)));
    EXPECT_LT(statusField("RssShmem:") - sharedBefore, 64 * 1024) << "kB of shared memory faulted in";
    EXPECT_TRUE(echoAnswers());
}

// Descriptors in flight count against every process of the uid, ours included, once the count
// passes a process's own open-file limit. A service must not be able to get near a usual client's.
TEST_F(SandboxHostileService, DescriptorsLeftInFlightDoNotStopTheClient) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit usual{std::min<rlim_t>(1024, saved.rlim_max), saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    auto connection = hostile();
    auto inFlight = call(connection, "fillInFlight:", {});
    ASSERT_TRUE(inFlight);
    EXPECT_LT(*inFlight->asInt64(), int64_t(usual.rlim_cur));
    const pid_t service = launcher->processIdentifier(test::hostileServiceName);
    // The launcher hands a new connection over the control socket with a descriptor.
    EXPECT_TRUE(call(hostile(), "report:reply:", {"home"}));
    EXPECT_EQ(launcher->processIdentifier(test::hostileServiceName), service) << "a healthy service was dropped";
    EXPECT_TRUE(echoAnswers());
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The echo service runs as the same uid, so while the hostile one keeps those descriptors in flight
// the kernel passes none of the echo service's either. Its reply carrying a memfd waits until they
// are gone instead of being dropped, which left the caller waiting for good.
TEST_F(SandboxHostileService, ReplyWithADescriptorWaitsOutTheUidsDescriptorsInFlight) {
    ASSERT_TRUE(call(hostile(), "fillInFlight:", {}));
    auto echo = connect(test::echoServiceName, test::echoServiceInterface());
    const Blob sent(std::vector<uint8_t>(1 << 20, 0x5a));  // out of line both ways
    struct Answer {
        Signal arrived;
        std::optional<Blob> data;
    };
    auto answer = std::make_shared<Answer>();
    echo->remoteObjectProxy(nullptr)->call("echoData:reply:", {sent}, [answer](const IpcArguments& a) {
        answer->data = a.data(0);
        answer->arrived.raise();
    });
    // The refused reply's memfd stays open in the service while the reply waits.
    const std::string fds = "/proc/" + std::to_string(launcher->processIdentifier(test::echoServiceName)) + "/fd";
    auto holdsReply = [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(fds, ec))
            if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("/memfd:bw-ipc", 0) == 0) return true;
        return false;
    };
    // The memfd seen can be gone by a second look (the request's, or a reply just sent): seen once is
    // enough, and a dropped reply still never arrives below.
    bool held = false;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(held = holdsReply()) && !answer->arrived.waitFor(std::chrono::milliseconds(0)) &&
           std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!answer->arrived.waitFor(std::chrono::milliseconds(0))) {
        ASSERT_TRUE(held) << "the service dropped its reply";
        ::kill(launcher->processIdentifier(test::hostileServiceName), SIGKILL);
    }
    ASSERT_TRUE(answer->arrived.waitFor(std::chrono::seconds(30)));
    EXPECT_TRUE(answer->data == sent);
}

// Uid, mode bits, times, attributes and watches were beyond Landlock: a root client's service made
// a setuid-root shell for every local user, and touched files outside.
TEST_F(SandboxHostileService, RootClientLendsNoRootAndFilesOutsideStayUntouched) {
    auto connection = hostile();
    const std::string container = report(connection, "home");
    std::ifstream status("/proc/" + std::to_string(launcher->processIdentifier(test::hostileServiceName)) + "/status");
    std::string line;
    while (std::getline(status, line) && line.rfind("Uid:", 0) != 0) {
    }
    const uid_t serviceUid = uid_t(std::atoll(line.c_str() + 4));
    if (::geteuid() == 0) {
        EXPECT_NE(serviceUid, 0u) << "a root client's service runs as root";
    } else {
        EXPECT_EQ(serviceUid, ::getuid());
    }
    EXPECT_NE(attempt(connection, "setuidFile"), 0);
    for (const char* call : {"open", "openat", "creat", "mkdir", "mkdirat"}) {
        for (const char* mode : {"4755", "2755", "6700"})
            EXPECT_NE(attempt(connection, std::string("createWithMode ") + call + " " + mode), 0) << call << " " << mode;
        if (std::string_view(call) != "creat") {
            EXPECT_EQ(attempt(connection, std::string("createWithMode ") + call + " 700"), 0) << call;
        }
    }
    const std::string bundleFile = ServiceBundle::find(BW_ECHO_APP_DIR, test::hostileServiceName)->infoPath();
    for (const std::string& path : {outsideFile.string(), bundleFile})
        for (const char* what : {"chmod", "chown", "touch", "setxattr", "inotify", "truncate"})
            EXPECT_NE(attempt(connection, std::string(what) + " " + path), 0) << what << " " << path;
    // The container lives in the service's own mount namespace: nothing of it is outside to open.
    EXPECT_EQ(attempt(connection, "create " + container + "/tmp/probe"), 0);
    EXPECT_FALSE(std::filesystem::exists(container));

    auto unsandboxed = hostile({.sandboxed = false});
    EXPECT_EQ(attempt(unsandboxed, "touch " + outsideFile.string()), 0) << "the probe itself is broken";
}

// A non-root client's service runs as the client's uid: a file handed to it read-only, or that
// file's /proc/self/fd path, let it change the file's mode outside. A service changes no mode or
// owner at all.
TEST_F(SandboxHostileService, HandedFilesKeepTheirModeAndOwner) {
    if (ranAgainAsNonRoot()) return;
    auto connection = hostile();
    struct stat before {};
    ASSERT_EQ(::stat(outsideFile.c_str(), &before), 0);
    for (const char* what : {"fchmod", "chmodProc", "fchmodat", "fchmodat2", "fchown", "chownProc", "lchown", "fchownat"}) {
        UniqueFd file(::open(outsideFile.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        auto answer = call(connection, "attemptOnFile:reply:", {std::string(what), FileHandle(std::move(file))});
        ASSERT_TRUE(answer && answer->asInt64()) << what;
        EXPECT_NE(*answer->asInt64(), 0) << what;
        struct stat after {};
        ASSERT_EQ(::stat(outsideFile.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << what;
        EXPECT_EQ(after.st_uid, before.st_uid) << what;
        EXPECT_EQ(after.st_gid, before.st_gid) << what;
    }
}

// Resource limits, priorities, affinities, schedulers and I/O priorities of other processes of
// the uid (the client's own included), and signals to them.
TEST_F(SandboxHostileService, OtherProcessesAreOutOfReach) {
    auto sandboxed = hostile();
    auto unsandboxed = hostile({.sandboxed = false});
    for (const char* what : {"prlimit", "setpriority", "setaffinity", "setscheduler", "ioprio", "signal"}) {
        const std::string attack = std::string(what) + " " + ourPid();
        EXPECT_NE(attempt(sandboxed, attack), 0) << what;
        EXPECT_EQ(attempt(unsandboxed, attack), 0) << what << ": the probe itself is broken";
    }
    EXPECT_NE(attempt(sandboxed, "signalEveryone"), 0);
    EXPECT_NE(attempt(sandboxed, "readCommandLine " + ourPid()), 0);
}

// Signals on I/O, leases and directory notifications through fcntl: a service must not learn when
// the system's files change, nor have the kernel signal for it.
TEST_F(SandboxHostileService, FcntlActsOnTheDescriptorOnly) {
    auto connection = hostile();
    const std::string scratch = report(connection, "home") + "/tmp";
    for (const char* command : {"setOwner", "setSignal", "notify", "lease"})
        for (const std::string& path : {std::string("/usr"), scratch})
            EXPECT_NE(attempt(connection, "fcntl " + std::string(command) + " " + path), 0) << command << " " << path;
    EXPECT_EQ(attempt(connection, "fcntl getFlags /usr"), 0);
    auto unsandboxed = hostile({.sandboxed = false});
    EXPECT_EQ(attempt(unsandboxed, "fcntl notify /usr"), 0) << "the probe itself is broken";
}

// Named datagram sockets outside, and abstract names that outside processes could connect to.
TEST_F(SandboxHostileService, NoUnixSocketReachesOutside) {
    auto path = std::filesystem::temp_directory_path() / ("bw-hostile-dgram-" + ourPid());
    UniqueFd outside(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(outside.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto received = [&] {
        char byte;
        return ::recv(outside.get(), &byte, 1, MSG_DONTWAIT) == 1;
    };

    auto sandboxed = hostile();
    EXPECT_NE(attempt(sandboxed, "sendTo " + path.string()), 0);
    EXPECT_FALSE(received());
    const std::string name = "bw-hostile-" + ourPid();
    EXPECT_NE(attempt(sandboxed, "listenAbstract " + name), 0);
    EXPECT_EQ(report(sandboxed, "file /proc/net/unix").find(path.string()), std::string::npos);
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    name.copy(abstract.sun_path + 1, sizeof abstract.sun_path - 2);
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_NE(::connect(client.get(), reinterpret_cast<sockaddr*>(&abstract),
                        socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())), 0);

    auto unsandboxed = hostile({.sandboxed = false});
    EXPECT_EQ(attempt(unsandboxed, "sendTo " + path.string()), 0) << "the probe itself is broken";
    EXPECT_TRUE(received());
    std::filesystem::remove(path);
}

// On a kernel whose Landlock cannot scope signals or govern truncation, the namespaces still
// keep the service from the uid's other processes and files, and the self-check is honest.
TEST_F(SandboxHostileService, OlderLandlockStillConfines) {
    for (int abi : {1, 2, 5}) {
        auto connection = hostile({.landlockAbiLimit = abi});
        EXPECT_NE(attempt(connection, "signalEveryone"), 0) << abi;
        EXPECT_NE(attempt(connection, "signal " + ourPid()), 0) << abi;
        EXPECT_NE(attempt(connection, "truncate " + outsideFile.string()), 0) << abi;
        EXPECT_EQ(report(connection, "selfCheck"), "sandboxed") << abi;
    }
    std::ifstream in(outsideFile);
    std::string contents;
    std::getline(in, contents);
    EXPECT_EQ(contents, "the user's data");
}

// A kernel without Landlock would leave the service whatever its uid may do in the folders it
// sees: no service starts there.
TEST_F(SandboxHostileService, WithoutLandlockNoServiceStarts) {
    launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, {.landlockAbiLimit = 0});
    auto launched = launcher->connect(test::hostileServiceName);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), LaunchError::noLandlock);
    EXPECT_EQ(launcher->processIdentifier(test::hostileServiceName), 0);
    auto connection = hostile();
    EXPECT_FALSE(call(connection, "report:reply:", {"home"}));
    EXPECT_TRUE(invalidated.waitFor(std::chrono::seconds(5)));
}

// Whatever Landlock offers, the sandbox's root is read-only, and the service is alone in its PID
// namespace: no unfiltered init of bubblewrap's to read, write or signal.
TEST_F(SandboxHostileService, RootIsReadOnlyAndTheServiceIsAloneInItsNamespace) {
    for (int abi : {1, INT_MAX}) {
        auto connection = hostile({.landlockAbiLimit = abi});
        for (const char* path : {"/bw-hostile", "/etc/bw-hostile", "/usr/bw-hostile"})
            EXPECT_EQ(attempt(connection, std::string("create ") + path), EROFS) << abi << " " << path;
        for (const char* path : {"/bw-hostile-dir", "/etc/bw-hostile-dir"})
            EXPECT_EQ(attempt(connection, std::string("makeDirectory ") + path), EROFS) << abi << " " << path;
        EXPECT_EQ(attempt(connection, "create " + report(connection, "home") + "/tmp/scratch"), 0) << abi;
        EXPECT_EQ(report(connection, "processes"), "1") << abi;
        // The launcher names the service itself, not bubblewrap.
        const pid_t service = launcher->processIdentifier(test::hostileServiceName);
        std::error_code ec;
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(service) + "/exe", ec),
                  ServiceBundle::find(BW_ECHO_APP_DIR, test::hostileServiceName)->executablePath()) << abi;
    }
}

// A service's standard error reaches the client's log with its name: its last words are not lost,
// but it cannot flood the log, stall the client by not being read, or speak to the terminal.
TEST_F(SandboxHostileService, StandardErrorReachesTheClientsLogBounded) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    size_t bytes = 0;
    auto connection = hostile({.serviceLog = [&](std::string_view service, std::string_view line) {
        std::lock_guard lock(mutex);
        if (service == launcherLogName) return;
        EXPECT_EQ(service, test::hostileServiceName);
        lines.emplace_back(line);
        bytes += line.size() + 1;
        changed.notify_all();
    }});
    auto waitFor = [&](auto condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), condition);
    };
    ASSERT_EQ(attempt(connection, "say last words \x1b]0;owned\x07 here"), 0);
    EXPECT_TRUE(waitFor([&] { return !lines.empty(); }));
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "last words \\x1b]0;owned\\x07 here");
    }
    // What a terminal or a text view acts on: C1 controls (as characters and as raw bytes),
    // bidirectional overrides, isolates and marks, line separators; and what is not UTF-8. What it
    // shows as nothing: invisible format characters, and blanks past a run's 16th column, with
    // which a line's text could start a terminal row as if it were a line of its own.
    auto repeat = [](std::string_view text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    struct Case {
        std::string hex;
        std::string logged;
    } cases[] = {
        {"61c28562", "a\\u0085b"},          {"c29b", "\\u009b"},       {"85", "\\x85"},
        {"9b33316d", "\\x9b31m"},           {"e280ae", "\\u202e"},     {"e280aa", "\\u202a"},
        {"e281a6", "\\u2066"},              {"e281a9", "\\u2069"},     {"e2808e", "\\u200e"},
        {"e2808f", "\\u200f"},              {"d89c", "\\u061c"},       {"e280a8", "\\u2028"},
        {"e280a9", "\\u2029"},              {"c3a9e282ac", "\xc3\xa9\xe2\x82\xac"},  // é€ stay
        {"e280", "\\xe2\\x80"},           {"c0af", "\\xc0\\xaf"},  {"eda080", "\\xed\\xa0\\x80"},
        {"09", "\t"},
        {"e2808b", "\\u200b"},              {"efbbbf", "\\ufeff"},     {"e281a0", "\\u2060"},
        {"e281a2", "\\u2062"},              {"e281aa", "\\u206a"},     {"e281af", "\\u206f"},
        {"c2ad", "\\u00ad"},                {"f3a08081", "\\U000e0001"},
        // Runs of blanks: up to 16 columns as they are, the rest escaped.
        {"61" + repeat("20", 16) + "62", "a" + std::string(16, ' ') + "b"},
        {"61" + repeat("20", 20) + "62", "a" + std::string(16, ' ') + repeat("\\x20", 4) + "b"},
        {repeat("20", 200) + "5b62772d6c61756e636865725d",
         std::string(16, ' ') + repeat("\\x20", 184) + "[bw-launcher]"},
        {repeat(repeat("20", 10) + "2e", 3), repeat(std::string(10, ' ') + ".", 3)},
        {repeat("20", 16) + "1b" + repeat("20", 16), std::string(16, ' ') + "\\x1b" + std::string(16, ' ')},
        {"090909", "\t\t\\x09"},
        {"20090909", " \t\\x09\\x09"},
        // Shown as nothing, joiners and variation selectors do not end a run.
        {repeat("20", 10) + "e2808d" + repeat("20", 10),
         std::string(10, ' ') + "\xe2\x80\x8d" + std::string(6, ' ') + repeat("\\x20", 4)},
        {repeat("20efb88f", 17), repeat(" \xef\xb8\x8f", 16) + "\\x20\xef\xb8\x8f"},
        {repeat("c2a0", 17), repeat("\xc2\xa0", 16) + "\\u00a0"},
        // Nor do other marks; what shows as nothing where marks do not (format characters, fillers,
        // unassigned code points) is escaped, and symbols drawn blank are blanks.
        {repeat("20", 15) + "e1a08b" + repeat("20", 3), std::string(15, ' ') + "\xe1\xa0\x8b " + repeat("\\x20", 2)},
        {repeat("20", 15) + "e19eb4" + repeat("20", 3), std::string(15, ' ') + "\xe1\x9e\xb4 " + repeat("\\x20", 2)},
        {repeat("20", 15) + "d691" + repeat("20", 3), std::string(15, ' ') + "\xd6\x91 " + repeat("\\x20", 2)},
        {repeat("20", 15) + "f09d85b3" + repeat("20", 3), std::string(15, ' ') + "\\U0001d173" + std::string(3, ' ')},
        {repeat("20", 15) + "efbfb9" + repeat("20", 3), std::string(15, ' ') + "\\ufff9" + std::string(3, ' ')},
        {"e385a4cdb8", "\\u3164\\u0378"},
        {repeat("e2a080", 17), repeat("\xe2\xa0\x80", 16) + "\\u2800"},
        {repeat("e38080", 9), repeat("\xe3\x80\x80", 8) + "\\u3000"},
    };
    for (const auto& c : cases) ASSERT_EQ(attempt(connection, "sayBytes " + c.hex), 0) << c.hex;
    EXPECT_TRUE(waitFor([&] { return lines.size() == 1 + std::size(cases); }));
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < std::size(cases) && i + 1 < lines.size(); ++i)
            EXPECT_EQ(lines[i + 1], cases[i].logged) << cases[i].hex;
    }
    // Past the bound the client stops reading: the service's writes fail rather than cost the
    // client a read each.
    EXPECT_EQ(attempt(connection, "sayMuch 4194304"), EPIPE);
    EXPECT_TRUE(waitFor([&] { return lines.back().find("dropped") != std::string::npos; }));
    EXPECT_TRUE(call(connection, "report:reply:", {"home"}));
    std::lock_guard lock(mutex);
    EXPECT_LT(bytes, size_t(80 * 1024));
}

// Output without newlines counted nothing toward the bound: a service kept the client reading
// gigabytes, and nothing was logged. Every byte read counts, and the line the bound cuts is logged.
TEST_F(SandboxHostileService, StandardErrorWithoutNewlinesIsBoundedToo) {
    struct Case {
        const char* chunks;     // 16 MiB in lines of this length
        size_t linesBeforeCut;  // at 64 KiB read: lines logged, the cut one included
    } cases[] = {
        {"16777216 0", 1},
        {"16777216 100000", 1},
        {"16777216 2000", 33},
    };
    auto log = std::make_shared<SharedLog>();
    const std::string cutLine = std::string(1024, 'x') + " …";
    for (const auto& c : cases) {
        log->clear();
        auto connection = hostile({.serviceLog = SharedLog::sinkInto(log)});
        EXPECT_EQ(attempt(connection, std::string("sayChunks ") + c.chunks), EPIPE) << c.chunks;
        std::unique_lock lock(log->mutex);
        auto& lines = log->lines;
        EXPECT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() > c.linesBeforeCut; })) << c.chunks;
        ASSERT_EQ(lines.size(), c.linesBeforeCut + 1) << c.chunks;
        for (size_t i = 0; i < c.linesBeforeCut; ++i) EXPECT_EQ(lines[i], cutLine) << c.chunks << " " << i;
        EXPECT_NE(lines.back().find("dropped"), std::string::npos) << c.chunks;
    }
}

// The client's standard error a pipe nobody reads: the log waits, but the lifetime limits and
// reaping do not wait with it.
TEST_F(SandboxHostileService, LifetimeLimitsDoNotWaitOnTheLog) {
    ::signal(SIGPIPE, SIG_IGN);  // for the log's write that is blocked when the pipe closes
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    UniqueFd unread(pipe[0]), end(pipe[1]);
    ::fcntl(end.get(), F_SETPIPE_SZ, 4096);
    UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10));
    ASSERT_TRUE(saved);
    ASSERT_EQ(::dup2(end.get(), STDERR_FILENO), STDERR_FILENO);
    auto connection = connect(test::limitedServiceName, test::hostileServiceInterface());
    Signal interrupted;
    connection->setInterruptionHandler([&] { interrupted.raise(); });
    const bool said = call(connection, "attempt:reply:", {std::string("sayMuch 204800")}).has_value();
    const bool ended = interrupted.waitFor(std::chrono::seconds(15));
    bool reaped = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !reaped && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
        reaped = launcher->lastExitStatus(test::limitedServiceName) == 128 + SIGKILL;
    ::dup2(saved.get(), STDERR_FILENO);
    unread.reset();
    EXPECT_TRUE(said);
    EXPECT_TRUE(ended) << "the wall-clock limit waited on the log";
    EXPECT_TRUE(reaped) << "reaping waited on the log";
}

// A service that only sleeps does not live as long as its client: Info.json's idle limit ends it
// once no connection is open, and its wall-clock limit whatever it does.
TEST_F(SandboxHostileService, IdleAndWallClockLimitsEndTheService) {
    auto waitUntil = [&](auto condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    auto idle = connect(test::limitedServiceName, test::hostileServiceInterface());
    ASSERT_TRUE(call(idle, "report:reply:", {"home"}));
    const pid_t first = launcher->processIdentifier(test::limitedServiceName);
    ASSERT_NE(first, 0);
    idle->invalidate();
    EXPECT_TRUE(waitUntil([&] { return launcher->lastExitStatus(test::limitedServiceName) == 128 + SIGKILL; }))
        << "an idle service was left running";

    Signal interrupted;
    auto busy = connect(test::limitedServiceName, test::hostileServiceInterface());
    busy->setInterruptionHandler([&] { interrupted.raise(); });
    ASSERT_TRUE(call(busy, "report:reply:", {"home"}));
    const pid_t second = launcher->processIdentifier(test::limitedServiceName);
    EXPECT_NE(second, first);
    // Open and in use, it still ends at its wall-clock limit; the next message launches it again.
    EXPECT_TRUE(interrupted.waitFor(std::chrono::seconds(20))) << "the wall-clock limit did not end the service";
    EXPECT_TRUE(call(busy, "report:reply:", {"home"}));
    EXPECT_NE(launcher->processIdentifier(test::limitedServiceName), second);
}

#if defined(BW_STRANDEL_APP_DIR) && defined(BW_STRANDEL_ADDRESS_SPACE_LIMIT)
// The widget engine service had no address-space limit: a taken-over engine could touch gigabytes.
TEST_F(SandboxHostileService, TheWidgetServiceHasAnAddressSpaceLimit) {
    auto strandel = ServiceLauncher::make(BW_STRANDEL_APP_DIR);
    ASSERT_TRUE(strandel->connect("org.bw.StrandelService"));
    std::ifstream limits("/proc/" + std::to_string(strandel->processIdentifier("org.bw.StrandelService")) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max address space", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::strlen("Max address space")));
    uint64_t soft = 0;
    EXPECT_TRUE(fields >> soft) << line;
    EXPECT_EQ(soft, uint64_t(BW_STRANDEL_ADDRESS_SPACE_LIMIT));
}
#endif

#if defined(BW_STRANDEL_APP_DIR) && defined(BW_MODELPREVIEW_APP_DIR)
// Neither real service had a memory or lifetime limit, and where no cgroup is delegated nothing
// capped their memory at all: each carries its limits, a data limit holds everywhere, and the log
// says what is not in force.
TEST_F(SandboxHostileService, TheRealServicesCarryTheirLimits) {
    struct Case {
        const char* app;
        const char* name;
        uint64_t dataLimit;  // 0: none (sanitizer builds)
    } cases[] = {
#if defined(BW_STRANDEL_DATA_LIMIT) && defined(BW_ORRERY_DATA_LIMIT)
        {BW_STRANDEL_APP_DIR, "org.bw.StrandelService", uint64_t(BW_STRANDEL_DATA_LIMIT)},
        {BW_MODELPREVIEW_APP_DIR, "org.bw.Orrery", uint64_t(BW_ORRERY_DATA_LIMIT)},
#else
        {BW_STRANDEL_APP_DIR, "org.bw.StrandelService", 0},
        {BW_MODELPREVIEW_APP_DIR, "org.bw.Orrery", 0},
#endif
    };
    for (const auto& c : cases) {
        auto bundle = ServiceBundle::find(c.app, c.name);
        ASSERT_TRUE(bundle) << c.name;
        EXPECT_TRUE(bundle->memoryLimit) << c.name;
        EXPECT_TRUE(bundle->idleTimeLimit) << c.name;
        std::mutex mutex;
        std::string notes;
        auto service = ServiceLauncher::make(c.app, {.serviceLog = [&](std::string_view, std::string_view line) {
            std::lock_guard lock(mutex);
            notes += std::string(line) + "\n";
        }});
        ASSERT_TRUE(service->connect(c.name)) << c.name;
        std::ifstream limits("/proc/" + std::to_string(service->processIdentifier(c.name)) + "/limits");
        std::string line;
        while (std::getline(limits, line) && line.rfind("Max data size", 0) != 0) {
        }
        std::istringstream fields(line.substr(std::strlen("Max data size")));
        std::string soft;
        fields >> soft;
        EXPECT_EQ(soft, c.dataLimit ? std::to_string(c.dataLimit) : "unlimited") << c.name;
        if (!ServiceCgroup::delegatedParent()) {
            for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                 std::chrono::steady_clock::now() < deadline;
                 std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
                std::lock_guard lock(mutex);
                if (!notes.empty()) break;
            }
            std::lock_guard lock(mutex);
            EXPECT_NE(notes.find("memory limit of " + std::to_string(*bundle->memoryLimit >> 20) + " MiB is not in force"),
                      std::string::npos) << notes;
        }
    }
}
#endif

#ifdef BW_STRANDEL_APP_DIR
// The engine service's side of the test below, run in a process of its own: its sink reports a
// hang to a client that is not reading, and so ends the process.
TEST(ProxySinkProcess, DISABLED_DiesOfAHang) {
    const char* socket = std::getenv("BW_TEST_PROXY_SINK_SOCKET");
    if (!socket) GTEST_SKIP();
    auto connection = Connection::makeWithSocket(UniqueFd(std::atoi(socket)));
    connection->setRemoteInterface(StrandelXPCInterface::client());
    connection->resume();
    auto sink = std::make_shared<ProxySink>(connection);
    for (int i = 0; i < 2000; ++i) sink->remoteLog("info", std::string(4000, 'x'));
    sink->remoteDied(std::string(ProxySink::hangReasonPrefix) + " a test");
    for (;;) ::pause();
}

// A hang ends the engine service, but only once its death has reached the client: it guessed
// half a second, and a client that had not read by then never learned why its engine went.
TEST(ProxySinkHang, TheServiceEndsOnlyOnceItsDeathHasGoneOut) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ProxySinkProcess.DISABLED_DiesOfAHang",
                disabled = "--gtest_also_run_disabled_tests", variable = "BW_TEST_PROXY_SINK_SOCKET=3";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(variable.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::dup2(theirs.get(), 3) != 3) ::_exit(126);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    theirs.reset();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a client busy elsewhere
    bool died = false;
    Datagram datagram;
    while (receiveDatagram(ours.get(), true, datagram) == SocketStatus::ok) {
        auto frame = decodeFrame(datagram.bytes, std::move(datagram.fds));
        datagram.fds.clear();
        died = died || (frame && frame->selector == "died:");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(died) << "the service ended before its death went out";
}
#endif

// Memfds count against no address-space limit: only a cgroup holds a service's memory as a whole.
// Where the machine delegates none, the launcher says so and services run without.
TEST_F(SandboxHostileService, MemoryIsCappedAsAWholeWhereACgroupIsDelegated) {
    // A cgroup that cannot be made stops the launch: no service runs outside it.
    launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, {.cgroupParent = "/nonexistent/bw-cgroup"});
    auto refused = launcher->connect(test::hostileServiceName);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LaunchError::sandboxFailed);
    // Nor one whose parent lacks the memory controller; the log says why.
    const auto notACgroup = std::filesystem::temp_directory_path() / ("bw-hostile-cgroup-" + ourPid());
    std::filesystem::create_directory(notACgroup);
    Signal told;
    std::string why;
    launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, {.serviceLog = [&](std::string_view, std::string_view line) {
        if (line.find("not launched") == std::string_view::npos) return;
        why = line;
        told.raise();
    }, .cgroupParent = notACgroup});
    refused = launcher->connect(test::hostileServiceName);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LaunchError::sandboxFailed);
    EXPECT_TRUE(told.waitFor(std::chrono::seconds(5)));
    EXPECT_NE(why.find("memory.max"), std::string::npos) << why;
    std::filesystem::remove_all(notACgroup);

    const auto parent = ServiceCgroup::delegatedParent();
    if (!parent) GTEST_SKIP() << "no cgroup v2 with the memory and pids controllers is delegated here";
    launcher = ServiceLauncher::make(BW_ECHO_APP_DIR);
    auto connection = connect(test::limitedServiceName, test::hostileServiceInterface());
    ASSERT_TRUE(call(connection, "report:reply:", {"home"}));
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(launcher->processIdentifier(test::limitedServiceName)) + "/cgroup"), line);
    EXPECT_NE(line.find("/bw-"), std::string::npos) << line;
    // Three memfds of 128 MiB do not fit in 256 MiB: refused, or the service is killed.
    auto filled = call(connection, "attempt:reply:", {"fillMemfds 3 134217728"});
    EXPECT_TRUE(!filled || filled->asInt64() != 0);
}

// The launch fails closed: a bubblewrap that makes no namespaces (a wrapper that drops their
// options) leaves a service that sees every process of the machine, whatever its own self-check says.
TEST_F(SandboxHostileService, ASandboxWithoutItsNamespacesDoesNotLaunch) {
    auto log = std::make_shared<SharedLog>();
    const auto sink = SharedLog::sinkInto(log);
    // The wrapper itself passes a working sandbox on.
    launcher =
        ServiceLauncher::make(BW_ECHO_APP_DIR, {.bubblewrap = bubblewrapWithout("--nothing"), .serviceLog = sink});
    auto passed = launcher->connect(test::hostileServiceName);
    EXPECT_TRUE(passed) << "the probe itself is broken";

    launcher = ServiceLauncher::make(BW_ECHO_APP_DIR,
                                     {.bubblewrap = bubblewrapWithout("--unshare-*|--as-pid-1"), .serviceLog = sink});
    auto refused = launcher->connect(test::hostileServiceName);
    ASSERT_FALSE(refused) << "launched without namespaces";
    EXPECT_EQ(refused.error(), LaunchError::sandboxFailed);
    EXPECT_EQ(launcher->processIdentifier(test::hostileServiceName), 0);
    EXPECT_TRUE(log->waitForText("namespaces"));
}

// A client that runs in namespaces of its own (a container) with a bubblewrap that drops one of
// them: the service shared the client's, which are not the machine's first ones, passed its
// self-check and listed (and, below Landlock ABI 6, signalled) the client's processes. Each
// namespace must differ from the launcher's, and the service be its PID namespace's only process.
TEST_F(SandboxHostileService, ASandboxSharingTheClientsNamespacesDoesNotLaunch) {
    if (::geteuid() != 0 && !std::getenv("BW_TEST_CLIENT_IN_NAMESPACES"))
        GTEST_SKIP() << "making a client's namespaces takes root";
    if (ranAgainInNamespacesOfItsOwn()) return;
    ASSERT_EQ(::getpid(), 1) << "not in a PID namespace of its own";
    struct Case {
        const char* dropped;
        bool launches;
    } cases[] = {
        {"--nothing", true},  // the wrapper itself passes a working sandbox on
        {"--unshare-pid|--as-pid-1", false},
        {"--as-pid-1", false},
        {"--unshare-net", false},
        {"--unshare-ipc", false},
        {"--unshare-uts", false},
        {"--unshare-cgroup*", false},
    };
    auto log = std::make_shared<SharedLog>();
    const auto sink = SharedLog::sinkInto(log);
    for (const auto& c : cases) {
        log->clear();
        launcher =
            ServiceLauncher::make(BW_ECHO_APP_DIR, {.bubblewrap = bubblewrapWithout(c.dropped), .serviceLog = sink});
        auto launched = launcher->connect(test::hostileServiceName);
        EXPECT_EQ(launched.hasValue(), c.launches) << c.dropped;
        if (c.launches) {
            EXPECT_EQ(report(hostile(), "processes"), "1") << c.dropped;
            continue;
        }
        if (!launched) {
            EXPECT_EQ(launched.error(), LaunchError::sandboxFailed) << c.dropped;
        }
        EXPECT_EQ(launcher->processIdentifier(test::hostileServiceName), 0) << c.dropped;
        EXPECT_TRUE(log->waitForText("namespaces of its own")) << c.dropped;
    }
}

// A bundle that took the launcher's name had its standard error printed as the launcher's own notes.
TEST_F(SandboxHostileService, NoServiceTakesTheLaunchersName) {
    auto launched = launcher->connect(launcherLogName);
    ASSERT_FALSE(launched) << "a service runs under the launcher's name";
    EXPECT_EQ(launched.error(), LaunchError::noSuchService);
    EXPECT_TRUE(echoAnswers());
}

// A relative application directory names the folder it named when the launcher was made.
TEST_F(SandboxHostileService, ARelativeApplicationDirectoryIsResolved) {
    const std::filesystem::path app(BW_ECHO_APP_DIR);
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(app.parent_path());
    launcher = ServiceLauncher::make(app.filename());
    std::filesystem::current_path("/");
    EXPECT_TRUE(echoAnswers());
    std::filesystem::current_path(before);
}

// Processes, threads, memory files, disk and namespaces are limited.
TEST_F(SandboxHostileService, ResourcesAreLimited) {
    auto connection = hostile();
    const int64_t threads = std::atoll(report(connection, "threads 3000").c_str());
    EXPECT_GT(threads, 16);
    EXPECT_LT(threads, 3000);
    struct Case {
        const char* attack;
    } cases[] = {
        {"fork"},                       // nor a session of its own to outlive us
        {"unshare"},
        {"memfd 4294967296"},           // four gibibytes that no address-space limit sees
        {"fileSize 1073741824"},
        {"manyFiles 100000"},           // empty files cost the kernel memory all the same
    };
    for (const auto& c : cases) EXPECT_NE(attempt(connection, c.attack), 0) << c.attack;
    EXPECT_EQ(attempt(connection, "fileSize 1048576"), 0);
    // Files land in the container, which is in memory and gone with the service, not on our disk.
    EXPECT_EQ(attempt(connection, "manyFiles 20000"), 0);
    EXPECT_FALSE(std::filesystem::exists(report(connection, "home")));
    EXPECT_TRUE(echoAnswers());
}

// What another process of the service's uid does with each per-user count: "" when it all went
// through, else what failed. Each gives back what it took.
namespace perUserUse {

std::string failure(const char* what, int error) { return std::string(what) + ": " + std::strerror(error) + "; "; }

// A child of this threaded process: system calls only, its exit status the errno.
std::string inAChild(const char* what, int (*body)()) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    if (child < 0) return failure(what, errno);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : failure(what, WIFEXITED(status) ? WEXITSTATUS(status) : EINTR);
}

std::string signals() {
    const int signal = SIGRTMIN + 5;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigaction(signal, &action, nullptr);
    std::string failed;
    if (::sigqueue(::getpid(), signal, sigval{}) != 0) failed += failure("sigqueue", errno);
    if (::syscall(SYS_tgkill, ::getpid(), ::gettid(), signal) != 0) failed += failure("real-time tgkill", errno);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal;
    timer_t timer;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0) {
        ::timer_delete(timer);
    } else {
        failed += failure("timer_create", errno);
    }
    // A thread blocked reading a pipe, which only a signal cancels (one not yet blocked is
    // cancelled without). Once the cancel's signal is lost the thread waits for it for good: it is
    // left behind, with what it reads.
    struct Reader {
        int pipe[2];
        std::atomic<pid_t> tid{0};
    };
    auto* r = new Reader;
    pthread_t reader;
    if (::pipe2(r->pipe, O_CLOEXEC) != 0 || ::pthread_create(&reader, nullptr, [](void* p) -> void* {
            auto* r = static_cast<Reader*>(p);
            r->tid = ::gettid();
            char byte;
            (void)!::read(r->pipe[0], &byte, 1);
            return nullptr;
        }, r) != 0)
        return failed + failure("a reading thread", errno);
    auto blocked = [&] {
        std::ifstream stat("/proc/self/task/" + std::to_string(r->tid.load()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        return end != std::string::npos && text.compare(end, 4, ") S ") == 0;
    };
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (r->tid == 0 || !blocked()) && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    }
    if (int error = ::pthread_cancel(reader)) {
        ::pthread_detach(reader);
        return failed + failure("pthread_cancel", error);
    }
    ::pthread_join(reader, nullptr);
    ::close(r->pipe[0]);
    ::close(r->pipe[1]);
    delete r;
    return failed;
}

std::string processes() {
    std::string failed = inAChild("fork", [] { return 0; });
    std::thread([] {}).join();
    return failed;
}

std::string messageQueue() {
    const std::string name = "/bw-hostile-test-" + std::to_string(::getpid());
    mq_attr attributes{};
    attributes.mq_maxmsg = 10;
    attributes.mq_msgsize = 8192;
    mqd_t queue = ::mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600, &attributes);
    if (queue < 0) return failure("mq_open", errno);
    ::mq_unlink(name.c_str());
    ::mq_close(queue);
    return "";
}

std::string lockedMemory() {
    const int segment = ::shmget(IPC_PRIVATE, 1 << 20, IPC_CREAT | 0600);
    if (segment < 0) return failure("shmget", errno);
    std::string failed = ::shmctl(segment, SHM_LOCK, nullptr) == 0 ? "" : failure("SHM_LOCK", errno);
    ::shmctl(segment, IPC_RMID, nullptr);
    return failed;
}

std::string inotify() {
    UniqueFd fd(::inotify_init1(IN_CLOEXEC));
    if (!fd) return failure("inotify_init1", errno);
    if (::inotify_add_watch(fd.get(), std::filesystem::temp_directory_path().c_str(), IN_CREATE) < 0)
        return failure("inotify_add_watch", errno);
    return "";
}

std::string userNamespace() {
    return inAChild("unshare", [] { return ::unshare(CLONE_NEWUSER) == 0 ? 0 : errno; });
}

std::string keys() {
    const long key = ::syscall(SYS_add_key, "user", "bw-hostile-test", "k", 1, KEY_SPEC_PROCESS_KEYRING);
    if (key < 0) return failure("add_key", errno);
    ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, key);
    return "";
}

}  // namespace perUserUse

// The kernel counts pending signals, message queue bytes, locked memory, inotify instances,
// processes, user namespaces and keys per user, shared by every process of the uid: a non-root
// client's own. A service that took all it could of one (96,000 real-time signals queued to itself)
// left its client EAGAIN from sigqueue, real-time tgkill, timer_create and pthread_cancel. Each is
// capped by a limit of the service's or refused, and the client keeps its share.
TEST_F(SandboxHostileService, TheUsersCountsAreLeftToItsOtherProcesses) {
    if (ranAgainAsNonRoot()) return;
    struct Case {
        const char* resource;
        const char* attack;   // what the service takes and keeps
        int stoppedBy;        // capped (EAGAIN) or refused (EPERM)
        const char* probe;    // a little of the same (past the cap, if any), which gets through unsandboxed
        std::string (*use)();  // what the client then does
    } cases[] = {
        {"pending signals", "queueSignals 200000", EAGAIN, "queueSignals 1000", perUserUse::signals},
        {"processes", "holdThreads 200000", EAGAIN, "holdThreads 600", perUserUse::processes},
        {"message queue bytes", "messageQueues 1000", EPERM, "messageQueues 1", perUserUse::messageQueue},
        {"locked memory", "lockMemory 1073741824", EPERM, "lockMemory 1048576", perUserUse::lockedMemory},
        {"inotify instances and watches", "inotifyInstances 1000", EPERM, "inotifyInstances 2", perUserUse::inotify},
        {"user namespaces", "userNamespaces 100000", EPERM, "userNamespaces 2", perUserUse::userNamespace},
        {"keys", "addKeys 1000", EPERM, "addKeys 2", perUserUse::keys},
    };
    // Each row's services end before the next: what they hold is given back once they are reaped.
    auto end = [&](const char* service) {
        const pid_t pid = launcher->processIdentifier(service);
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             (::kill(pid, 0) == 0 || errno != ESRCH) && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        }
    };
    for (const auto& c : cases) {
        auto sandboxed = hostile(LaunchOptions{});
        EXPECT_EQ(attempt(sandboxed, c.attack), c.stoppedBy) << c.resource;
        EXPECT_EQ(c.use(), "") << c.resource << ": the service used up the user's share";
        end(test::hostileServiceName);
        auto unsandboxed = hostile({.sandboxed = false});
        EXPECT_EQ(attempt(unsandboxed, c.probe), 0) << c.resource << ": the probe itself is broken";
        end(test::hostileServiceName);
    }
}

// Nothing of the client leaks in: environment, output, terminal, other processes' command lines.
TEST_F(SandboxHostileService, NothingOfTheClientLeaksIn) {
    auto connection = hostile();
    std::string expected = "APP_SANDBOX_CONTAINER_ID,HOME";
    for (const char* name : {"LANG", "LC_ALL"})
        if (std::getenv(name)) expected += std::string(",") + name;
    expected += ",TMPDIR";
    if (std::getenv("TZ")) expected += ",TZ";
    EXPECT_EQ(report(connection, "environment"), expected);
    // Standard error is a pipe to the client's log.
    EXPECT_EQ(report(connection, "stdio").rfind("/dev/null,/dev/null,pipe:", 0), 0u) << report(connection, "stdio");
    EXPECT_NE(attempt(connection, "openTerminal"), 0);
    EXPECT_NE(attempt(connection, "readCommandLine " + ourPid()), 0);
    // Neither bubblewrap's command line nor the helper the build made shows inside.
    const std::string commandLine = report(connection, "file /proc/1/cmdline");
    EXPECT_EQ(commandLine.find("bwrap"), std::string::npos) << commandLine;
    EXPECT_EQ(commandLine.find("--"), std::string::npos) << commandLine;
    const std::string mounts = report(connection, "file /proc/self/mountinfo");
    EXPECT_EQ(mounts.find("bw-sandbox-exec"), std::string::npos) << mounts;
}

// What a service leaves in its container cannot break its next launch.
TEST_F(SandboxHostileService, WreckedContainerDoesNotOutliveTheService) {
    auto connection = hostile();
    attempt(connection, "replaceTmp");
    const pid_t first = launcher->processIdentifier(test::hostileServiceName);
    ::kill(first, SIGKILL);
    connection->invalidate();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (launcher->processIdentifier(test::hostileServiceName) == first && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto again = hostile();
    EXPECT_EQ(report(again, "selfCheck"), "sandboxed");
    EXPECT_EQ(attempt(again, "fileSize 1024"), 0);
}

}  // namespace
}  // namespace bw::ipc
