// A small service for the IPC tests: echoes values back, counts ordered messages, reads passed
// files, reports what its sandbox lets it do, and can hang, exit or drop its connection on request.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/keyctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pwd.h>

#include "ipc/Listener.h"
#include "ipc/SandboxSelfCheck.h"
#include "ipc/ServiceBundle.h"
#include "tests/ipc/EchoProtocol.h"

using namespace bw::ipc;

namespace {

// Builds a new method table for each accepted connection, so counters and handlers belong to that
// connection and two clients do not disturb each other. The handlers read their arguments by
// position, in the order the protocol header declares them, and answer through the invocation's
// reply where the method has one. The private helpers do the system calls and turn their outcome
// into values, with 0 standing for success and errno for refusal. The process's main function
// installs one instance as the listener's delegate before it resumes the listener.
class EchoService : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) override {
        // Holds the number expected next and whether the numbers have come in order so far. It is
        // shared because the "count:" and "countSummary:" handlers each keep a copy of the
        // pointer.
        auto counter = std::make_shared<std::pair<int64_t, bool>>(0, true);
        // The handlers go into a table that is handed to this connection, so they refer back to it
        // weakly and lock it when called instead of owning it.
        std::weak_ptr<Connection> weak = connection;
        auto table = std::make_shared<MethodTable>();
        table->on("echo:data:reply:", [](Invocation& i) {
            i.reply->send({i.arguments.optionalText(0), i.arguments.optionalData(1)});
        });
        table->on("echoData:reply:", [](Invocation& i) { i.reply->send({i.arguments.data(0)}); });
        table->on("count:", [counter](Invocation& i) {
            // Numbers 0, 1, 2 leave (3, true). After 0, 2 the second call finds 1 expected, so the
            // flag turns false and stays false, while the count still goes up to 2.
            if (i.arguments.int64(0) != counter->first) counter->second = false;
            ++counter->first;
        });
        table->on("countSummary:", [counter](Invocation& i) { i.reply->send({counter->first, counter->second}); });
        table->on("readFile:reply:", [](Invocation& i) {
            std::string text(4096, '\0');
            // Reading at offset 0 leaves alone the file position that the client shares through
            // the passed descriptor. At most 4096 bytes are returned, and a failed read gives an
            // empty text.
            ssize_t n = ::pread(i.arguments.file(0).fd(), text.data(), text.size(), 0);
            text.resize(n > 0 ? size_t(n) : 0);
            i.reply->send({text});
        });
        table->on("probe:", [](Invocation& i) { i.reply->send(probe()); });
        table->on("injectInput:reply:", [](Invocation& i) {
            char c = '\n';
            i.reply->send({int64_t(::ioctl(i.arguments.file(0).fd(), TIOCSTI, &c) == 0 ? 0 : errno)});
        });
        table->on("keyring:", [](Invocation& i) {
            // The final 1 asks the kernel to create the keyring if it does not exist yet, so a
            // missing keyring alone is no failure.
            long id = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1);
            i.reply->send({int64_t(id >= 0 ? 0 : errno)});
        });
        table->on("connectTo:reply:", [](Invocation& i) { i.reply->send({connectTo(i.arguments.text(0))}); });
        table->on("capabilities:", [](Invocation& i) { i.reply->send({holdsCapabilities()}); });
        table->on("hang:", [weak](Invocation& i) {
            // The client is told before the wait begins, because nothing after the wait in this
            // handler runs.
            if (auto c = weak.lock())
                if (auto proxy = c->remoteObjectProxy(nullptr)) proxy->send("hanging", {});
            // Blocks this connection's queue for good; the test kills the process.
            std::mutex m;
            std::condition_variable never;
            std::unique_lock lock(m);
            // The predicate is constantly false, so a spurious wakeup goes straight back to
            // waiting.
            never.wait(lock, [] { return false; });
            (void)i;
        });
        // _exit ends the process at once, without running destructors or exit handlers.
        table->on("exit:", [](Invocation& i) { ::_exit(int(i.arguments.int64(0))); });
        table->on("invalidateConnection", [weak](Invocation&) {
            if (auto c = weak.lock()) c->invalidate();
        });
        connection->setExportedInterface(test::echoServiceInterface());
        connection->setRemoteInterface(test::echoClientInterface());
        connection->setExportedObject(table);
        // Resuming comes last, when both interfaces and the method table are already in place for
        // the first message.
        connection->resume();
        return true;
    }

private:
    static int64_t connectTo(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path that fills sun_path completely is refused too. With the 108 bytes Linux has
        // there, 107 characters fit and the zeroed last byte ends the string.
        if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
        path.copy(address.sun_path, path.size());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        // errno is saved here because the close that follows may overwrite it.
        int64_t error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
        ::close(fd);
        return error;
    }

    static int64_t holdsCapabilities() {
        std::ifstream status("/proc/self/status");
        std::string line;
        int64_t held = 0;
        // "CapEff:" followed by a tab and zeros counts as nothing held, whereas a single other
        // digit in one of the four sets makes the answer 1.
        while (std::getline(status, line))
            for (const char* key : {"CapEff:", "CapPrm:", "CapBnd:", "CapAmb:"})
                if (line.rfind(key, 0) == 0 && line.find_first_not_of("0 \t", std::strlen(key)) != std::string::npos)
                    held = 1;
        return held;
    }

    static std::vector<IpcValue> probe() {
        bool homeListable = false;
        // Opening the folder is the whole test. An absent password entry or home path counts as
        // not listable.
        if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
            if (DIR* dir = ::opendir(entry->pw_dir)) {
                homeListable = true;
                ::closedir(dir);
            }
        }
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        int64_t tcpError = tcp >= 0 ? 0 : errno;
        if (tcp >= 0) ::close(tcp);
        bool bundleReadable = false;
        std::error_code ec;
        // The error_code overload yields an empty path instead of throwing when the link cannot be
        // read.
        if (auto bundle = ServiceBundle::containing(std::filesystem::read_symlink("/proc/self/exe", ec)))
            bundleReadable = std::ifstream(bundle->infoPath()).good();
        return {homeListable, tcpError, bundleReadable, SandboxSelfCheck::isSandboxed()};
    }
};

}  // namespace

int main() {
    auto service = std::make_shared<EchoService>();
    auto listener = Listener::service();
    listener->setDelegate(service);
    // The delegate is set first, so it is there when the listener starts. Should resume() return,
    // the process ends with status 1.
    listener->resume();
    return 1;
}
