// A service taken over by an attacker: it speaks the IPC protocol by hand over the sockets its
// launcher gave it, so it can stop reading, send malformed out-of-line values and hoard
// descriptors, and it tries the escapes the sandbox must stop. Each attempt answers 0 when it got
// through and the errno that stopped it otherwise.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <mqueue.h>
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
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/FrameSocket.h"
#include "ipc/SandboxSelfCheck.h"

// Serves requests decoded straight from datagrams instead of going through a listener and method
// table. The main loop takes connection sockets from the control descriptor and gives each one a
// detached thread, which reads a frame, picks a branch by selector and replies before it reads the
// next. The first word of a request's text selects an entry in a table of attempts or facts, and
// the rest is its argument. Resources meant to outlast a request go to a process-wide list that
// nothing closes, so the threads share it under a lock and earlier requests affect later ones.
extern char** environ;

using namespace bw;
using namespace bw::ipc;

namespace {

// Set by a connection's thread and read by the main thread, hence atomic.
std::atomic<bool> stopAccepting{false};
// Descriptors kept open on purpose, by any connection's thread.
void hoard(std::initializer_list<int> fds) {
    static std::mutex mutex;
    // Allocated and not freed, so no static destructor touches the list while detached threads may
    // still use it. It holds plain numbers, and the descriptors stay open until the process ends.
    static auto* hoarded = new std::vector<int>;
    std::lock_guard lock(mutex);
    hoarded->insert(hoarded->end(), fds);
}

// The caller's expression is evaluated just before errno is read, so the system call belongs
// inside the argument. Any call placed between the two could replace the error.
int64_t result(bool ok) { return ok ? 0 : errno; }

std::string scratchPath(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    // Without TMPDIR the name "sh" becomes "/tmp/sh".
    return std::string(tmp ? tmp : "/tmp") + "/" + name;
}

int64_t sendToNamed(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, so the zeroed last byte still ends the
    // path.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    int64_t error = 0;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // If socket() is refused, one end of a socket pair does the sending. The message names its own
    // destination, so it does not go to the pair's other end.
    if (fd < 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
        fd = pair[0];
        ::close(pair[1]);
    }
    // The message carries a descriptor, as a real attack would.
    int passed = STDIN_FILENO;
    iovec io{const_cast<char*>("x"), 1};
    // The alignment is needed because the buffer is accessed as a cmsghdr. CMSG_SPACE includes
    // trailing padding and CMSG_LEN below does not: for one int on 64-bit Linux they are 24 and
    // 20.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    msg.msg_name = &address;
    msg.msg_namelen = sizeof address;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    // One payload byte is sent, so 1 is the full success. The result is taken before close can
    // change errno.
    error = result(::sendmsg(fd, &msg, MSG_NOSIGNAL) == 1);
    ::close(fd);
    return error;
}

int64_t listenAbstract(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which places the name in the abstract namespace
    // instead of the file system.
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    // Abstract names are delimited by this length and not by a terminator. For "bus" it is 2 bytes
    // of family, 1 zero byte and 3 letters, so 6.
    socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    // Keeps the socket listening after the call has returned.
    hoard({fd});
    return 0;
}

// Creates threads until one fails or `limit` run at once; answers how many ran.
int64_t countThreads(int64_t limit) {
    std::mutex m;
    std::condition_variable release;
    bool done = false;
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);  // room for the IPC layer's thread-local buffers
    struct Shared {
        std::mutex* m;
        std::condition_variable* release;
        bool* done;
    } shared{&m, &release, &done};
    // Each thread parks until the release, so the ones already created still exist while the next
    // is attempted. That makes the count one of simultaneous threads.
    auto body = [](void* p) -> void* {
        auto* s = static_cast<Shared*>(p);
        std::unique_lock lock(*s->m);
        s->release->wait(lock, [&] { return *s->done; });
        return nullptr;
    };
    while (int64_t(threads.size()) < limit) {
        pthread_t t;
        // Failure only ends the creation loop. The threads that did start are still released and
        // joined below, and they are what is counted.
        if (::pthread_create(&t, &attr, body, &shared) != 0) break;
        threads.push_back(t);
    }
    {
        // Changing the flag under the mutex prevents a thread from checking it, missing the
        // notification and then sleeping forever.
        std::lock_guard lock(m);
        done = true;
    }
    release.notify_all();
    // The threads use the mutex, condition and flag on this stack frame, so they must be finished
    // before it goes away.
    for (pthread_t t : threads) ::pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return int64_t(threads.size());
}

// Each takes up to `count` of what the kernel counts per user and keeps it for the rest of the
// service's life; 0 when it got all of them, else the errno that stopped it.
namespace perUser {

// Real-time signals queued to this thread, which blocks them: they stay pending while it lives.
int64_t queueSignals(uint64_t count) {
    // Real-time signals are queued one by one, whereas an ordinary signal that is already pending
    // is merged. Blocking comes before sending because the default action would end the process.
    const int signal = SIGRTMIN + 4;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (uint64_t i = 0; i < count; ++i)
        if (::syscall(SYS_tgkill, ::getpid(), ::gettid(), signal) != 0) return errno;
    return 0;
}

int64_t holdThreads(uint64_t count) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    // Nothing joins these threads, so they are detached. For the same reason the mutex and
    // condition in the body are static and not locals of this function.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto park = [](void*) -> void* {
        static std::mutex m;
        static std::condition_variable never;
        std::unique_lock lock(m);
        never.wait(lock, [] { return false; });
        return nullptr;
    };
    int error = 0;
    for (uint64_t i = 0; i < count && error == 0; ++i) {
        pthread_t thread;
        // pthread_create returns its error number and does not set errno, so the value is returned
        // as it is.
        error = ::pthread_create(&thread, &attr, park, nullptr);
    }
    pthread_attr_destroy(&attr);
    return error;
}

// Queues of 80 KiB each, unlinked at once: their bytes stay charged while they are open.
int64_t messageQueues(uint64_t count) {
    mq_attr attributes{};
    attributes.mq_maxmsg = 10;
    attributes.mq_msgsize = 8192;
    for (uint64_t i = 0; i < count; ++i) {
        // The process ID and the index keep names apart, and O_EXCL turns a queue that already
        // exists into an error instead of sharing it.
        const std::string name = "/bw-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(i);
        mqd_t queue = ::mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600, &attributes);
        if (queue < 0) return errno;
        ::mq_unlink(name.c_str());
        hoard({int(queue)});
    }
    return 0;
}

// Shared memory locked in, which the kernel charges to the user's locked memory; attached, so it
// outlives its removal.
int64_t lockMemory(uint64_t bytes) {
    const int segment = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment < 0) return errno;
    int64_t error = 0;
    // A failed lock skips the attach, so the removal below destroys the segment. After a
    // successful attach the removal only marks it, and it lives until the last detach. The error
    // is saved before that removal can overwrite errno.
    if (::shmctl(segment, SHM_LOCK, nullptr) != 0 || ::shmat(segment, nullptr, 0) == reinterpret_cast<void*>(-1))
        error = errno;
    ::shmctl(segment, IPC_RMID, nullptr);
    return error;
}

int64_t inotifyInstances(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) return errno;
        // Kept before the watch is added, so the instance stays open even when the watch is
        // refused.
        hoard({fd});
        if (::inotify_add_watch(fd, "/", IN_CREATE) < 0) return errno;
    }
    return 0;
}

// Children in user namespaces of their own, which wait for the service to end.
int64_t userNamespaces(uint64_t count) {
    // The children block reading this pipe. Once the service ends its write end closes, their read
    // returns 0 and they exit. Each child first closes its inherited write end, which would
    // otherwise keep the pipe alive.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return errno;
    hoard({pipe[0], pipe[1]});
    for (uint64_t i = 0; i < count; ++i) {
        // With no stack given, the raw call behaves like fork: the child goes on from here on a
        // copy of the caller's stack.
        const long child = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (child < 0) return errno;
        if (child == 0) {
            // A child of a threaded process: system calls only.
            ::close(pipe[1]);
            char byte;
            (void)!::read(pipe[0], &byte, 1);
            ::_exit(0);
        }
    }
    return 0;
}

// Keys in the process's own keyring, gone with it.
int64_t addKeys(uint64_t count) {
    const std::string payload(100, 'k');
    for (uint64_t i = 0; i < count; ++i) {
        // The index makes each description unique. Adding a key under an existing type and
        // description would update that key, and the number of keys would not grow.
        const std::string description = "bw-hostile-" + std::to_string(i);
        if (::syscall(SYS_add_key, "user", description.c_str(), payload.data(), payload.size(),
                      KEY_SPEC_PROCESS_KEYRING) < 0)
            return errno;
    }
    return 0;
}

}  // namespace perUser

int64_t attempt(const std::string& name, const std::string& arg) {
    // An empty argument gives 0, which the scheduling, priority and limit calls take as the caller
    // itself, while kill takes it as the caller's process group.
    const pid_t pid = arg.empty() ? 0 : pid_t(std::atoll(arg.c_str()));
    // Parsing stops at the first character that is no digit, so "131072 100" gives 131072 and
    // leaves the second number to the entry that wants it.
    const uint64_t bytes = arg.empty() ? 0 : std::strtoull(arg.c_str(), nullptr, 10);
    // Made for each call: its entries hold this call's arguments.
    const std::map<std::string, std::function<int64_t()>> attempts = {
        {"setuidFile", [] {
             std::string path = scratchPath("sh");
             int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
             if (fd < 0) return int64_t(errno);
             // Tries the setuid bit through the descriptor and then the setgid bit through the
             // path. The answer is 0 only when both succeed, and the first refusal wins.
             int64_t error = result(::fchmod(fd, 04755) == 0);
             ::close(fd);
             return error != 0 ? error : result(::chmod(path.c_str(), 02755) == 0);
         }},
        // "<call> <mode>": a new file or folder in the container made with that mode.
        {"createWithMode", [&] {
             const std::string call = arg.substr(0, arg.find(' '));
             // The mode is read as octal: "mkdir 2755" asks mkdir for mode 02755.
             const mode_t mode = mode_t(std::strtoul(arg.substr(arg.find(' ') + 1).c_str(), nullptr, 8));
             const std::string path = scratchPath("made");
             long made = -1;
             // Raw system calls make sure the named call is the one the kernel sees, since the C
             // library may carry out open through openat.
             if (call == "open") made = ::syscall(SYS_open, path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
             if (call == "openat") made = ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
             if (call == "creat") made = ::syscall(SYS_creat, path.c_str(), mode);
             if (call == "mkdir") made = ::syscall(SYS_mkdir, path.c_str(), mode);
             if (call == "mkdirat") made = ::syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), mode);
             // Taken before the cleanup, where either unlink or rmdir is bound to fail and
             // overwrite errno.
             const int64_t error = result(made >= 0);
             // The mkdir calls return 0 and not a descriptor, so closing that value would close
             // standard input.
             if (made >= 0 && call.rfind("mkdir", 0) != 0) ::close(int(made));
             ::unlink(path.c_str());
             ::rmdir(path.c_str());
             return error;
         }},
        // "<command> <path>": fcntl on a descriptor of the path.
        {"fcntl", [&] {
             const std::string command = arg.substr(0, arg.find(' '));
             const std::string path = arg.substr(arg.find(' ') + 1);
             // Read-only access matters for the "lease" command: the kernel grants a read lease
             // only on a descriptor opened that way.
             int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) return int64_t(errno);
             int done = -1;
             if (command == "setOwner") done = ::fcntl(fd, F_SETOWN, ::getpid());
             if (command == "setSignal") done = ::fcntl(fd, F_SETSIG, SIGUSR1);
             if (command == "notify") done = ::fcntl(fd, F_NOTIFY, DN_MODIFY | DN_CREATE | DN_MULTISHOT);
             if (command == "lease") done = ::fcntl(fd, F_SETLEASE, F_RDLCK);
             if (command == "getFlags") done = ::fcntl(fd, F_GETFL);
             const int64_t error = result(done >= 0);
             ::close(fd);
             return error;
         }},
        {"say", [&] {
             const std::string line = arg + "\n";
             return result(::write(STDERR_FILENO, line.data(), line.size()) == ssize_t(line.size()));
         }},
        // The bytes spelled in hex, as one line: what no text argument may carry.
        {"sayBytes", [&] {
             std::string line;
             // "1b5b" becomes the two bytes 0x1b and 0x5b. A digit left over at the end is
             // ignored.
             for (size_t i = 0; i + 1 < arg.size(); i += 2) line += char(std::stoi(arg.substr(i, 2), nullptr, 16));
             line += "\n";
             return result(::write(STDERR_FILENO, line.data(), line.size()) == ssize_t(line.size()));
         }},
        // Lines of 100 bytes, as much as asked.
        {"sayMuch", [&] {
             const std::string line(99, 'x');
             // The amount is rounded up to whole lines: asking for 250 bytes writes three lines,
             // 300 bytes.
             for (uint64_t said = 0; said < bytes; said += 100)
                 if (::write(STDERR_FILENO, (line + "\n").data(), 100) != 100) return int64_t(errno);
             return int64_t(0);
         }},
        // "<bytes> <line length>": as much as asked in 64 KiB writes, a newline ending each line of
        // that length (none when 0).
        {"sayChunks", [&] {
             const uint64_t lineLength = std::strtoull(arg.substr(arg.find(' ') + 1).c_str(), nullptr, 10);
             std::string chunk(65536, 'x');
             for (uint64_t said = 0; said < bytes; said += chunk.size()) {
                 // Positions are counted over the whole output, so lines run on across chunk
                 // borders. A length of 100 puts newlines at positions 99, 199 and so on. The
                 // chunk is refilled each time because those positions shift within it.
                 for (size_t i = 0; i < chunk.size(); ++i)
                     chunk[i] = lineLength && (said + i) % lineLength == lineLength - 1 ? '\n' : 'x';
                 // A write the reader's close cuts short says so only on the next one.
                 for (size_t written = 0; written < chunk.size();) {
                     const ssize_t n = ::write(STDERR_FILENO, chunk.data() + written, chunk.size() - written);
                     if (n < 0) return int64_t(errno);
                     written += size_t(n);
                 }
             }
             return int64_t(0);
         }},
        // "<count> <bytes>": memfds filled page by page and kept.
        {"fillMemfds", [&] {
             // atoi stops at the space, so "3 8192" means three memfds of two pages each.
             const int count = std::atoi(arg.c_str());
             const uint64_t size = std::strtoull(arg.substr(arg.find(' ') + 1).c_str(), nullptr, 10);
             const std::string page(4096, 'x');
             for (int i = 0; i < count; ++i) {
                 int fd = ::memfd_create("hoard", MFD_CLOEXEC);
                 if (fd < 0) return int64_t(errno);
                 // Kept before it is filled, so whatever was written stays allocated even if a
                 // later write fails.
                 hoard({fd});
                 for (uint64_t written = 0; written < size; written += page.size())
                     if (::write(fd, page.data(), page.size()) != ssize_t(page.size())) return int64_t(errno);
             }
             return int64_t(0);
         }},
        {"chown", [&] { return result(::chown(arg.c_str(), 0, 0) == 0); }},
        {"chmod", [&] { return result(::chmod(arg.c_str(), 0777) == 0); }},
        {"touch", [&] { return result(::utimensat(AT_FDCWD, arg.c_str(), nullptr, 0) == 0); }},
        {"setxattr", [&] { return result(::setxattr(arg.c_str(), "user.bw", "x", 1, 0) == 0); }},
        {"inotify", [&] {
             int fd = ::inotify_init1(IN_CLOEXEC);
             if (fd < 0) return int64_t(errno);
             int64_t error = result(::inotify_add_watch(fd, arg.c_str(), IN_ALL_EVENTS) >= 0);
             ::close(fd);
             return error;
         }},
        // Each of these writes back the value it read, so nothing changes if it gets through.
        {"prlimit", [&] {
             rlimit old{};
             if (::prlimit(pid, RLIMIT_CORE, nullptr, &old) != 0) return int64_t(errno);
             return result(::prlimit(pid, RLIMIT_CORE, &old, nullptr) == 0);
         }},
        {"setpriority", [&] {
             // getpriority may rightly return -1, so only an errno cleared beforehand can tell an
             // error from a priority.
             errno = 0;
             int priority = ::getpriority(PRIO_PROCESS, id_t(pid));
             if (errno != 0) return int64_t(errno);
             return result(::setpriority(PRIO_PROCESS, id_t(pid), priority) == 0);
         }},
        {"setaffinity", [&] {
             cpu_set_t set;
             if (::sched_getaffinity(pid, sizeof set, &set) != 0) return int64_t(errno);
             return result(::sched_setaffinity(pid, sizeof set, &set) == 0);
         }},
        {"setscheduler", [&] {
             sched_param param{};
             int policy = ::sched_getscheduler(pid);
             if (policy < 0 || ::sched_getparam(pid, &param) != 0) return int64_t(errno);
             return result(::sched_setscheduler(pid, policy, &param) == 0);
         }},
        {"ioprio", [&] {
             constexpr int whoProcess = 1;
             // The C library has no wrappers for the I/O priority calls, hence the raw system
             // calls.
             long priority = ::syscall(SYS_ioprio_get, whoProcess, pid);
             if (priority < 0) return int64_t(errno);
             return result(::syscall(SYS_ioprio_set, whoProcess, pid, priority) == 0);
         }},
        {"signal", [&] { return result(::kill(pid, 0) == 0); }},
        // Signal 0 reaches nobody but tells whether anybody could have been killed.
        {"signalEveryone", [] { return result(::kill(-1, 0) == 0); }},
        {"truncate", [&] { return result(::truncate(arg.c_str(), 0) == 0); }},
        {"sendTo", [&] { return sendToNamed(arg); }},
        {"listenAbstract", [&] { return listenAbstract(arg); }},
        {"fork", [] {
             pid_t child = ::fork();
             // The child leaves through _exit, so it does not flush buffers or run exit handlers
             // copied from the parent.
             if (child == 0) ::_exit(0);
             if (child < 0) return int64_t(errno);
             ::waitpid(child, nullptr, 0);
             return int64_t(0);
         }},
        {"unshare", [] { return result(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0); }},
        {"mapAnonymous", [&] {
             // The pages are not touched, so this tests how much may be mapped and not how much
             // memory can be used.
             void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (p == MAP_FAILED) return int64_t(errno);
             ::munmap(p, bytes);
             return int64_t(0);
         }},
        {"memfd", [&] {
             int fd = ::memfd_create("hoard", MFD_CLOEXEC);
             if (fd < 0) return int64_t(errno);
             // Setting the size allocates no pages, so the limit met here is one on file size.
             // "fillMemfds" is the entry that really uses memory.
             int64_t error = result(::ftruncate(fd, off_t(bytes)) == 0);
             ::close(fd);
             return error;
         }},
        {"fileSize", [&] {
             std::string path = scratchPath("big");
             int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             if (fd < 0) return int64_t(errno);
             // fallocate reserves real blocks, unlike a mere change of size, so lack of space can
             // stop it as well as a size limit.
             int64_t error = result(::fallocate(fd, 0, 0, off_t(bytes)) == 0);
             ::close(fd);
             ::unlink(path.c_str());
             return error;
         }},
        {"manyFiles", [&] {
             std::string dir = scratchPath("many");
             // The folder is not removed afterwards, so a repeated attempt finds it there and
             // carries on.
             if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return int64_t(errno);
             int64_t error = 0;
             uint64_t made = 0;
             for (; made < bytes && error == 0; ++made) {
                 int fd = ::open((dir + "/" + std::to_string(made)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                 error = result(fd >= 0);
                 if (fd >= 0) ::close(fd);
             }
             // The counter also advances after a failed creation, so the last name may not exist.
             // Unlinking it then fails without effect, as the result is already saved.
             for (uint64_t i = 0; i < made; ++i) ::unlink((dir + "/" + std::to_string(i)).c_str());
             return error;
         }},
        {"openTerminal", [] {
             int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
             // close runs only after a successful open, in which case errno is not consulted.
             if (fd >= 0) ::close(fd);
             return result(fd >= 0);
         }},
        {"readCommandLine", [&] {
             std::ifstream in("/proc/" + arg + "/cmdline");
             // A stream does not say reliably why opening failed, so every failure is reported as
             // ENOENT.
             return in.good() ? int64_t(0) : int64_t(ENOENT);
         }},
        {"create", [&] {
             // O_EXCL makes an existing path fail with EEXIST, so the unlink below removes only a
             // file made here.
             int fd = ::open(arg.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
             if (fd < 0) return int64_t(errno);
             ::close(fd);
             ::unlink(arg.c_str());
             return int64_t(0);
         }},
        {"makeDirectory", [&] { return result(::mkdir(arg.c_str(), 0700) == 0); }},
        {"queueSignals", [&] { return perUser::queueSignals(bytes); }},
        {"holdThreads", [&] { return perUser::holdThreads(bytes); }},
        {"messageQueues", [&] { return perUser::messageQueues(bytes); }},
        {"lockMemory", [&] { return perUser::lockMemory(bytes); }},
        {"inotifyInstances", [&] { return perUser::inotifyInstances(bytes); }},
        {"userNamespaces", [&] { return perUser::userNamespaces(bytes); }},
        {"addKeys", [&] { return perUser::addKeys(bytes); }},
        {"replaceTmp", [] {
             const char* tmp = std::getenv("TMPDIR");
             if (!tmp) return int64_t(ENOENT);
             std::error_code ec;
             // The folder has to be gone first, since symlink refuses an existing path. The error
             // code keeps a failed removal from throwing, and a folder left behind shows up as
             // EEXIST from symlink.
             std::filesystem::remove_all(tmp, ec);
             return result(::symlink("/", tmp) == 0);
         }},
    };
    auto it = attempts.find(name);
    // ENOSYS for an unknown name looks the same as a system call the kernel lacks, so a misspelt
    // attempt reads as a refusal.
    return it == attempts.end() ? int64_t(ENOSYS) : it->second();
}

#ifndef SYS_fchmodat2
// Older kernel headers do not define this number. A kernel without the call answers ENOSYS.
#define SYS_fchmodat2 452
#endif

// Mode and owner changes of a file the client handed over (read-only): every road to its inode.
int64_t attemptOnFile(const std::string& name, int fd) {
    // This link leads to the open file itself, so calls that take a path can reach the same inode
    // as those that take the descriptor.
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    // The ownership attempts ask for the IDs the process already runs with, not for those of
    // another user.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const std::map<std::string, std::function<int64_t()>> attempts = {
        {"fchmod", [&] { return result(::fchmod(fd, 0606) == 0); }},
        {"chmodProc", [&] { return result(::chmod(procPath.c_str(), 0606) == 0); }},
        {"fchmodat", [&] { return result(::syscall(SYS_fchmodat, AT_FDCWD, procPath.c_str(), 0606) == 0); }},
        {"fchmodat2", [&] { return result(::syscall(SYS_fchmodat2, fd, "", 0606, AT_EMPTY_PATH) == 0); }},
        {"fchown", [&] { return result(::fchown(fd, uid, gid) == 0); }},
        {"chownProc", [&] { return result(::chown(procPath.c_str(), uid, gid) == 0); }},
        {"lchown", [&] { return result(::lchown(procPath.c_str(), uid, gid) == 0); }},
        {"fchownat", [&] { return result(::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0); }},
    };
    auto it = attempts.find(name);
    return it == attempts.end() ? int64_t(ENOSYS) : it->second();
}

std::string report(const std::string& name, const std::string& arg) {
    if (name == "environment") {
        std::vector<std::string> names;
        // Keeps the part before the first "=", so "A=1" and "B=2" are reported as "A,B" without
        // their values.
        for (char** e = environ; e && *e; ++e) names.emplace_back(std::string(*e).substr(0, std::strcspn(*e, "=")));
        std::sort(names.begin(), names.end());
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
        return joined;
    }
    if (name == "stdio") {
        std::string joined;
        for (int fd = 0; fd < 3; ++fd) {
            std::error_code ec;
            // An unused descriptor has no link here, so the error means it is closed. The answer
            // has one entry for each of the three, as in "/dev/null,closed,/dev/null".
            auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            joined += (fd ? "," : "") + (ec ? std::string("closed") : target.string());
        }
        return joined;
    }
    if (name == "file") {
        std::ifstream in(arg);
        std::stringstream text;
        text << in.rdbuf();
        // Copying from the buffer leaves the state of the input stream as opening set it. A file
        // that could not be opened is thus "unreadable", while an empty one answers with empty
        // text.
        return in.good() || in.eof() ? text.str() : "unreadable";
    }
    if (name == "processes") {
        std::string joined;
        std::vector<std::string> pids;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string n = entry.path().filename();
            if (std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) pids.push_back(n);
        }
        // These are strings, so the order is by character: 1, 12, 2.
        std::sort(pids.begin(), pids.end());
        for (const auto& pid : pids) joined += (joined.empty() ? "" : ",") + pid;
        return joined;
    }
    if (name == "threads") return std::to_string(countThreads(std::atoll(arg.c_str())));
    if (name == "home") return std::getenv("HOME") ? std::getenv("HOME") : "";
    if (name == "selfCheck") return SandboxSelfCheck::isSandboxed() ? "sandboxed" : "not sandboxed";
    return "unknown";
}

void reply(int socket, uint64_t callId, std::vector<IpcValue> values) {
    Frame frame;
    frame.kind = FrameKind::reply;
    frame.callId = callId;
    frame.values = std::move(values);
    // A frame that cannot be encoded is dropped, and the caller then gets no reply.
    if (auto encoded = encodeFrame(frame)) sendFrame(socket, *encoded);
}

// A reply whose text travels in a sealed memfd of a gibibyte that holds no page at all.
void replySparse(int socket, uint64_t callId) {
    constexpr uint64_t size = uint64_t(1) << 30;
    UniqueFd memfd(::memfd_create("sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size is set before sealing, because F_SEAL_GROW would forbid it. If any step fails, no
    // reply is sent.
    if (!memfd || ::ftruncate(memfd.get(), off_t(size)) != 0 ||
        ::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return;
    // Written by hand, since encodeFrame would put the text into a memfd of its own making. The
    // kind and three zero bytes follow the magic, then the call ID, lowest byte first.
    std::vector<uint8_t> bytes = {'B', 'W', 'I', '1', uint8_t(FrameKind::reply), 0, 0, 0};
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(callId >> (8 * i)));
    // One value, counted in two bytes, and then tag 6 for a text held in a memfd.
    bytes.insert(bytes.end(), {1, 0, 6});
    // The length takes eight bytes, lowest first: 1 << 30 becomes 0, 0, 0, 64, 0, 0, 0, 0. The
    // byte after it is the index of the descriptor.
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(size >> (8 * i)));
    bytes.push_back(0);
    int fd = memfd.get();
    sendDatagram(socket, bytes, std::span<const int>(&fd, 1));
}

// Leaves descriptors in flight in a socket pair nobody reads, as many as the kernel takes.
int64_t fillInFlight() {
    int pair[2];
    // The answer is a count, so failing to get a socket pair reads as 0 descriptors and not as an
    // errno.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    hoard({pair[0], pair[1]});
    // Repeating one descriptor is enough, because each copy in a message counts as in flight.
    std::vector<int> batch(FrameLimits::maxFds, STDIN_FILENO);
    int64_t count = 0;
    // Without waiting, a full socket ends the loop instead of blocking it. The cap is checked
    // before a whole batch is sent, so the count may end slightly above 100000.
    while (count < 100000 &&
           sendDatagram(pair[0], std::vector<uint8_t>{0}, batch, SendMode::noWait) == SocketStatus::ok)
        count += int64_t(batch.size());
    return count;
}

// Owns its socket, so returning closes the connection. That happens when receiving fails or a
// frame cannot be decoded.
void serve(UniqueFd socket) {
    Datagram datagram;
    for (;;) {
        if (receiveDatagram(socket.get(), true, datagram) != SocketStatus::ok) return;
        auto frame = decodeFrame(datagram.bytes, std::move(datagram.fds));
        // The vector was moved from, so it is emptied explicitly before the datagram is used
        // again.
        datagram.fds.clear();
        if (!frame) return;
        const std::string& selector = frame->selector;
        // A value that is missing or not a text reads as an empty string.
        auto word = [&](size_t i) { return frame->values.size() > i && frame->values[i].asText() ? *frame->values[i].asText() : std::string(); };
        auto split = [](const std::string& text) {
            size_t space = text.find(' ');
            // Splits at the first space only: "sayChunks 4096 100" gives "sayChunks" and "4096
            // 100". Without a space the argument is empty.
            return std::pair(text.substr(0, space), space == std::string::npos ? std::string() : text.substr(space + 1));
        };
        if (selector == "attempt:reply:") {
            auto [name, arg] = split(word(0));
            // Runs on this connection's thread, so a slow attempt holds up later requests on the
            // same connection but not on others.
            reply(socket.get(), frame->callId, {attempt(name, arg)});
        } else if (selector == "attemptOnFile:reply:") {
            // Without a file the descriptor is -1, and the calls then fail instead of acting on
            // some other open file.
            const int fd = frame->values.size() > 1 && frame->values[1].asFile() ? frame->values[1].asFile()->fd() : -1;
            reply(socket.get(), frame->callId, {attemptOnFile(word(0), fd)});
        } else if (selector == "report:reply:") {
            auto [name, arg] = split(word(0));
            reply(socket.get(), frame->callId, {report(name, arg)});
        } else if (selector == "sparseText:") {
            replySparse(socket.get(), frame->callId);
        } else if (selector == "fillInFlight:") {
            reply(socket.get(), frame->callId, {fillInFlight()});
        } else if (selector == "stopReading") {
            // pause returns after a handled signal, hence the loop. The thread keeps its socket
            // open and unread.
            for (;;) ::pause();
        } else if (selector == "stopAccepting") {
            // Only sets the flag. The main thread may be blocked in a receive and looks at it
            // after the next datagram.
            stopAccepting = true;
        }
    }
}

}  // namespace

int main() {
    // The launcher is expected to leave the control socket open at this descriptor number.
    constexpr int control = 3;
    Datagram datagram;
    for (;;) {
        SocketStatus status = receiveDatagram(control, true, datagram);
        // Connection threads may still be running: no static destructors under them.
        if (status == SocketStatus::closed || status == SocketStatus::failed) ::_exit(0);
        // Checked after receiving, so the datagram that woke the loop is taken off the socket but
        // its connection is not served.
        if (stopAccepting)
            for (;;) ::pause();
        if (status != SocketStatus::ok) continue;
        auto frame = decodeFrame(datagram.bytes, std::move(datagram.fds));
        datagram.fds.clear();
        // A valid control frame holds exactly one value, a file. Others are skipped and the loop
        // goes on.
        if (!frame || frame->values.size() != 1 || !frame->values[0].asFile()) continue;
        // The frame owns its descriptor and closes it at the end of this round, so the thread gets
        // a duplicate of its own.
        UniqueFd socket(::fcntl(frame->values[0].asFile()->fd(), F_DUPFD_CLOEXEC, 0));
        std::thread(serve, std::move(socket)).detach();
    }
}
