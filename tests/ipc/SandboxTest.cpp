// The sandbox a launched service runs in, seen from inside, and the self-check's steps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "ipc/Connection.h"
#include "ipc/Sandbox.h"
#include "ipc/SandboxSelfCheck.h"
#include "ipc/ServiceBundle.h"
#include "ipc/ServiceLauncher.h"
#include "tests/ipc/EchoProtocol.h"

namespace bw::ipc {
namespace {

// The fields follow the order of the values in the service's reply, so a change on one side needs
// the same change on the other. A tcpSocketErrno of 0 means that the socket was created.
struct ProbeResult {
    bool homeListable;
    int64_t tcpSocketErrno;
    bool bundleReadable;
    bool selfCheck;
};

// Makes a new launcher each time, so the options apply to a process started for this connection
// and not to one already running. The caller gets no handle on the launcher and ends the
// connection with invalidate().
std::shared_ptr<Connection> echoConnection(LaunchOptions options) {
    auto launcher = ServiceLauncher::make(BW_ECHO_APP_DIR, options);
    auto connection = Connection::makeWithServiceName(test::echoServiceName, launcher);
    connection->setRemoteInterface(test::echoServiceInterface());
    connection->resume();
    return connection;
}

// The one int64 answer of a call to a freshly launched echo service; -1 when none came.
int64_t askEchoService(LaunchOptions options, std::string_view selector, std::vector<IpcValue> arguments) {
    auto connection = echoConnection(options);
    // Errno results are 0 or positive, so -1 cannot be mistaken for an answer. With no error
    // handler given below, it is the one sign that the call failed.
    int64_t answer = -1;
    connection->synchronousRemoteObjectProxy(nullptr)->call(
        selector, std::move(arguments), [&](const IpcArguments& a) { answer = a.int64(0); });
    connection->invalidate();
    return answer;
}

ProbeResult probeEchoService(LaunchOptions options) {
    auto connection = echoConnection(options);
    // Starts zeroed. If no answer comes, the callers read a tcpSocketErrno of 0 and false flags,
    // and the check on `answered` tells that apart from a real result.
    ProbeResult result{};
    bool answered = false;
    connection->synchronousRemoteObjectProxy(nullptr)->call("probe:", {}, [&](const IpcArguments& a) {
        result = {a.boolean(0), a.int64(1), a.boolean(2), a.boolean(3)};
        answered = true;
    });
    connection->invalidate();
    EXPECT_TRUE(answered);
    return result;
}

TEST(Sandbox, LaunchedServiceIsConfined) {
    auto inside = probeEchoService({});
    EXPECT_NE(inside.tcpSocketErrno, 0) << "a TCP socket was created inside the sandbox";
    EXPECT_TRUE(inside.bundleReadable);
    // The socket and bundle checks above hold on any kernel; hiding the home directory depends on
    // Landlock. GTEST_SKIP returns from the test, so the last two checks run only where Landlock
    // exists.
    if (landlockAbi() < 1) {
        // Without Landlock the home directory stays listable, and the service says so.
        EXPECT_FALSE(inside.selfCheck);
        GTEST_SKIP() << "Landlock is not available on this kernel";
    }
    EXPECT_FALSE(inside.homeListable);
    EXPECT_TRUE(inside.selfCheck);
}

TEST(Sandbox, SelfCheckFailsWithoutTheSandbox) {
    // The control for the test above: the same probe without the sandbox can create the socket,
    // which shows that the refusal there comes from the sandbox and not from the machine.
    auto outside = probeEchoService({.sandboxed = false});
    EXPECT_FALSE(outside.selfCheck);
    EXPECT_EQ(outside.tcpSocketErrno, 0);
    EXPECT_TRUE(outside.bundleReadable);
}

// A named socket outside the container stands for a session bus or a display server: talking to
// one of those would let a service act outside its sandbox.
TEST(Sandbox, NamedSocketsOutsideCannotBeReached) {
    auto path = std::filesystem::temp_directory_path() / ("bw-sandbox-socket-" + std::to_string(::getpid()));
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the path needs a terminating zero. The copy does not write one; it
    // comes from the zero-initialised address.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    path.native().copy(address.sun_path, path.native().size());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept: the kernel completes a connection to a listening socket as soon
    // as it fits in the backlog.
    ASSERT_EQ(::listen(listening.get(), 4), 0);

    // The unsandboxed call comes first as a control. Its 0 proves that the socket is there and can
    // be reached, so the EACCES that follows is the sandbox's doing.
    EXPECT_EQ(askEchoService({.sandboxed = false}, "connectTo:reply:", {path.string()}), 0);
    EXPECT_EQ(askEchoService({}, "connectTo:reply:", {path.string()}), EACCES);
    std::filesystem::remove(path);
}

// Pushing input into a terminal the service inherited would type commands into the user's shell.
TEST(Sandbox, TerminalInputCannotBeInjected) {
    // O_NOCTTY, here and on the other end, keeps the pair from becoming the controlling terminal
    // of the test process.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    // The terminal's other end can be opened only after it has been granted and unlocked, so these
    // steps keep this order.
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal);
    // The handle takes ownership of a duplicate, so `terminal` stays open here for as long as the
    // test runs.
    EXPECT_EQ(askEchoService({}, "injectInput:reply:", {FileHandle(UniqueFd(::dup(terminal.get())))}), EPERM);
}

// The user's kernel keyring holds secrets of other programs.
TEST(Sandbox, ServiceHoldsNoCapabilities) {
    // A client running as root must not lend its capabilities to the service.
    if (::geteuid() == 0) {
        // A control that makes sense only for root: 1 shows that the service would hold
        // capabilities without the sandbox. Other users normally have none to pass on, so for them
        // the check below stands alone.
        EXPECT_EQ(askEchoService({.sandboxed = false}, "capabilities:", {}), 1);
    }
    EXPECT_EQ(askEchoService({}, "capabilities:", {}), 0);
}

TEST(Sandbox, UserKeyringIsOutOfReach) {
    // Any answer but 0, including the -1 of a failed call, means that the keyring cannot be used
    // here even without the sandbox. EPERM would then prove nothing, so the test is skipped.
    if (askEchoService({.sandboxed = false}, "keyring:", {}) != 0) GTEST_SKIP() << "no kernel keyrings here";
    EXPECT_EQ(askEchoService({}, "keyring:", {}), EPERM);
}

TEST(Sandbox, SelfCheckStepsInOrder) {
    // Each failing case departs from "all hold" in one respect, so a wrong result points at a
    // single step. The entitlement has to be the boolean true: neither the text "true" nor the
    // number 1 will do.
    struct Case {
        const char* name;
        std::optional<JSONValue> entitlement;
        bool environment;
        std::optional<std::string> home;
        // What listing the home directory yields: 0 if it worked, otherwise an errno. EACCES and
        // EPERM both count as a refusal, while ENOENT does not.
        int listError;
        bool expected;
    } cases[] = {
        {"all hold", JSONValue::boolean(true), true, "/home/u", EACCES, true},
        {"home refused by the kernel", JSONValue::boolean(true), true, "/home/u", EPERM, true},
        {"entitlement false", JSONValue::boolean(false), true, "/home/u", EACCES, false},
        {"entitlement a text", JSONValue::string("true"), true, "/home/u", EACCES, false},
        {"entitlement a number", JSONValue::number(1), true, "/home/u", EACCES, false},
        {"entitlement absent", std::nullopt, true, "/home/u", EACCES, false},
        {"no container variable", JSONValue::boolean(true), false, "/home/u", EACCES, false},
        {"no password entry", JSONValue::boolean(true), true, std::nullopt, EACCES, false},
        {"home listable", JSONValue::boolean(true), true, "/home/u", 0, false},
        // A home that is not there shows nothing about the sandbox.
        {"home absent", JSONValue::boolean(true), true, "/nonexistent", ENOENT, false},
    };
    for (const auto& c : cases) {
        // Records the path handed to listDirectory. It is checked only for the passing cases,
        // since a step that fails earlier may end the evaluation before anything is listed.
        std::string listed;
        SandboxSelfCheck::Probe probe;
        probe.entitlement = [&](std::string_view key) {
            EXPECT_EQ(key, "com.apple.security.app-sandbox");
            return c.entitlement;
        };
        probe.hasEnvironmentVariable = [&](std::string_view name) {
            EXPECT_EQ(name, "APP_SANDBOX_CONTAINER_ID");
            return c.environment;
        };
        probe.homeDirectory = [&] { return c.home; };
        probe.listDirectory = [&](const std::string& path) {
            listed = path;
            return c.listError;
        };
        EXPECT_EQ(SandboxSelfCheck::evaluate(probe), c.expected) << c.name;
        if (c.expected) {
            EXPECT_EQ(listed, "/home/u");
        }
    }
}

TEST(Sandbox, KernelEnforcementNeedsNoNewPrivsASeccompFilterAndOwnNamespaces) {
    // Mode 2 in the Seccomp line means that a filter is installed; 0 is off and 1 is strict mode,
    // and neither is enough. The case with Seccomp_filters alone makes sure that this longer name
    // is not taken for the Seccomp line.
    struct Case {
        const char* status;
        bool expected;
    } cases[] = {
        {"Name:\tx\nNoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t1\n", true},
        {"NoNewPrivs:\t0\nSeccomp:\t2\n", false},
        {"NoNewPrivs:\t1\nSeccomp:\t0\n", false},
        {"NoNewPrivs:\t1\nSeccomp:\t1\n", false},
        {"NoNewPrivs:\t1\nSeccomp_filters:\t2\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TaskEntitlements::kernelEnforces(c.status), c.expected) << c.status;
    // Each line of an id map holds the first id inside, the first id outside and the length of the
    // range. One line of length 1 passes; the full range of 4294967295, a range of 65536, a second
    // line and an empty map do not.
    struct MapCase {
        const char* map;
        bool expected;
    } maps[] = {
        {"      1000       1000          1\n", true},
        {"         0          0 4294967295\n", false},
        {"0 100000 65536\n", false},
        {"1000 1000 1\n0 0 1\n", false},
        {"", false},
    };
    for (const auto& c : maps) EXPECT_EQ(TaskEntitlements::mapsSingleId(c.map), c.expected) << c.map;
    // This test process runs outside any sandbox.
    EXPECT_FALSE(TaskEntitlements::inOwnNamespaces());
    EXPECT_FALSE(SandboxSelfCheck::isSandboxed());
}

// The launcher hands the profile to the helper as arguments: every limit comes back as it went,
// each in its own place, and a list one short (a helper older than its launcher) is refused.
TEST(Sandbox, TheHelperReadsBackEveryLimit) {
    SandboxProfile profile;
    profile.readOnly = {"/usr"};
    profile.readWrite = {"/var/containers/x", "/dev/null"};
    profile.container = "/var/containers/x";
    profile.seccomp = SeccompProfile::files;
    profile.landlockAbiLimit = 3;
    // Eleven different values, so two limits swapped on the way would make the profiles unequal,
    // which equal values would hide.
    profile.limits = {.processes = 1, .pendingSignals = 2, .messageQueueBytes = 3, .lockedMemory = 4,
                      .openFiles = 5, .fileSize = 6, .cpuSeconds = 7, .addressSpace = 8,
                      .containerBytes = 9, .containerInodes = 10, .data = 11};
    profile.launcherNamespaces = {1, 2, 3, 4, 5, 6, 7};
    auto arguments = profile.arguments();
    EXPECT_EQ(SandboxProfile::fromArguments(arguments), profile);
    auto limits = std::find(arguments.begin(), arguments.end(), "--limits");
    ASSERT_NE(limits, arguments.end());
    // `limits` points at the flag itself, so limits + 11 is the eleventh argument after it.
    // Erasing that one leaves ten values where eleven are needed.
    arguments.erase(limits + 11);
    EXPECT_EQ(SandboxProfile::fromArguments(arguments), std::nullopt);
}

TEST(Sandbox, ServiceBundlesAreReadStrictly) {
    auto dir = std::filesystem::temp_directory_path() / ("bw-bundle-test-" + std::to_string(::getpid()));
    // An identifier or executable that climbs out with ../ is refused. The name bw-launcher is
    // reserved whatever its case, but as a whole name and not as a prefix, so bw-launcher2 passes.
    // Limits must be positive numbers: 0.5 is accepted as an idle time, while a wall clock limit
    // of 0, an address space of -1 and the text "5" are not.
    struct Case {
        const char* info;
        bool valid;
    } cases[] = {
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","entitlements":{"a":true}})", true},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","addressSpaceLimit":1073741824})", true},
        {R"({"bundleIdentifier":"../evil","executable":"Svc"})", false},
        {R"({"bundleIdentifier":"bw-launcher","executable":"Svc"})", false},
        {R"({"bundleIdentifier":"BW-Launcher","executable":"Svc"})", false},
        {R"({"bundleIdentifier":"bw-launcher2","executable":"Svc"})", true},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"../../bin/sh"})", false},
        {R"({"bundleIdentifier":"org.x.Svc"})", false},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","entitlements":[]})", false},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","addressSpaceLimit":-1})", false},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","seccompProfile":"files"})", true},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","wallClockLimit":60,"idleTimeLimit":0.5})", true},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","wallClockLimit":0})", false},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","idleTimeLimit":"5"})", false},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","seccompProfile":"everything"})", false},
        {R"({"bundleIdentifier":"org.x.Svc","executable":"Svc","seccompProfile":1})", false},
        {R"([1,2])", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(dir / "Contents");
        // Opening the stream empties the file from the previous case, and the temporary is closed
        // at the end of the statement, so the text is complete on disk before the bundle is
        // opened.
        std::ofstream(dir / "Contents" / "Info.json") << c.info;
        auto bundle = ServiceBundle::open(dir);
        EXPECT_EQ(bundle.hasValue(), c.valid) << c.info;
    }
    std::filesystem::remove_all(dir);
    // With the directory gone, opening reports an empty result in the same way as a malformed
    // description.
    EXPECT_FALSE(ServiceBundle::open(dir).hasValue());

    auto echo = ServiceBundle::find(BW_ECHO_APP_DIR, test::echoServiceName);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->executable, "EchoService");
    // The reverse lookup: starting from the path of the executable, the bundle around it is found
    // again.
    EXPECT_TRUE(ServiceBundle::containing(echo->executablePath()));
    EXPECT_FALSE(ServiceBundle::find(BW_ECHO_APP_DIR, "org.bw.tests.Other"));
}

}  // namespace
}  // namespace bw::ipc
