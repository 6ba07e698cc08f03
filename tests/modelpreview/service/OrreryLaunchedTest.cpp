// The Orrery service launched for real, inside its sandbox, through ModelPreviewRemote: the build's
// Orrery.xpc, and a test build of it with a three-second watchdog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "modelpreview/ModelPreviewPayload.h"
#include "modelpreview/client/ModelPreviewRemote.h"
#include "modelpreview/client/OrreryInterface.h"
#include "ipc/ServiceBundle.h"
#include "modelpreview/import/ModelPreviewImporter.h"
#include "tests/modelpreview/service/RemoteOutcomes.h"

namespace bw {
namespace {

using Kind = ModelPreviewRemoteError::Kind;

const std::string cubeModel = BW_EXAMPLE_MODELS "/cube.obj";

// Runs real service processes against real time. A test calls remoteFor once, sends imports and
// reads the results from outcomes by index; launcher and serviceName stay behind in the fixture so
// that the test can then ask about the process itself.
class OrreryLaunched : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& path : written) std::filesystem::remove(path);
    }

    // A remote for the service of `applicationDirectory`, counting the connections it makes.
    std::shared_ptr<ModelPreviewRemote> remoteFor(const std::string& applicationDirectory, ipc::LaunchOptions options = {}) {
        // The test and the remote share this launcher, so the process identifier and exit status
        // asked for later belong to the process that served the remote.
        launcher = ipc::ServiceLauncher::make(applicationDirectory, options);
        serviceName = ModelPreviewRemote::embeddedServiceName(applicationDirectory);
        EXPECT_TRUE(serviceName);
        ModelPreviewRemote::Options remoteOptions;
        // Reads serviceName and launcher from the fixture when a connection is made, not now. A
        // second remoteFor in the same test would therefore redirect the first remote as well, and
        // the remote must not connect after the fixture is gone.
        remoteOptions.makeConnection = [this] {
            ++connectionsMade;
            return ipc::Connection::makeWithServiceName(*serviceName, launcher);
        };
        return ModelPreviewRemote::make(serviceName, OrreryInterface::clientTimeout, remoteOptions);
    }

    // Puts the given line above a valid model of one triangle. A line that starts with # is a
    // comment in OBJ, so it can steer the test service without changing the geometry.
    std::string writeModel(const std::string& firstLine) {
        auto path = std::filesystem::temp_directory_path() /
                    ("orrery-launched-" + std::to_string(::getpid()) + "-" + std::to_string(written.size()) + ".obj");
        std::ofstream(path) << firstLine << "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
        // The list's length is part of the next file name, so a path must be added before the next
        // call: the names end in -0, -1 and so on. TearDown removes what is listed here.
        written.push_back(path);
        return path.string();
    }

    // The launcher reaps a dead service on its own thread, after the connection has already ended.
    std::optional<int> exitStatus() {
        // Polls 1000 times at 10 ms, so about ten seconds at most; after that the result is empty
        // and the caller's comparison fails.
        for (int i = 0; i < 1000 && !launcher->lastExitStatus(*serviceName); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return launcher->lastExitStatus(*serviceName);
    }

    static void expectCube(const ModelPreviewRemote::Result& result) {
        // A failed ASSERT leaves only this function, not the test that called it. The error's kind
        // and text are printed because the result holds nothing else by then.
        ASSERT_TRUE(result) << int(result.error().kind) << " " << result.error().text;
        auto payload = ModelPreviewPayload::decode(result->bytes(), ModelPreviewLimits::standard());
        ASSERT_TRUE(payload);
        ASSERT_EQ(payload->meshes.size(), 1u);
        // Six square faces, two triangles for each.
        EXPECT_EQ(payload->meshes[0].triangleCount(), 12);
    }

    std::shared_ptr<ipc::ServiceLauncher> launcher;
    std::optional<std::string> serviceName;
    int connectionsMade = 0;
    std::vector<std::filesystem::path> written;
    test::RemoteOutcomes outcomes;
};

TEST_F(OrreryLaunched, TheBuiltServiceImportsTheBundledCubeAndAnswersErrorsByName) {
    auto remote = remoteFor(BW_MODELPREVIEW_APP_DIR);
    EXPECT_EQ(serviceName, "org.bw.Orrery");
    // The four calls are sent one after the other without waiting, and their results are read by
    // index, so this also relies on them completing in the order they were sent. The upper-case
    // extension must be accepted.
    remote->importModel(cubeModel, "OBJ", outcomes.completion());
    // The same readable cube as before: only the extension can be the reason for the refusal.
    remote->importModel(cubeModel, "zip", outcomes.completion());
    // The file holds OBJ text but is announced as stl. Only the kind of the error is checked
    // below, not which name the service gives it.
    remote->importModel(writeModel("# nothing but a comment"), "stl", outcomes.completion());
    // An empty file is refused by the size rule, as in process.
    const auto empty =
        std::filesystem::temp_directory_path() / ("orrery-launched-" + std::to_string(::getpid()) + "-empty.stl");
    std::ofstream(empty.string()).close();
    written.push_back(empty);
    remote->importModel(empty.string(), "stl", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(4));
    expectCube(outcomes.at(0));
    EXPECT_EQ(outcomes.errorAt(1), ModelPreviewRemoteError::service("unsupportedFormat"));
    ASSERT_TRUE(outcomes.errorAt(2));
    EXPECT_EQ(outcomes.errorAt(2)->kind, Kind::service);
    EXPECT_EQ(outcomes.errorAt(3), ModelPreviewRemoteError::service("tooLarge"));
    EXPECT_EQ(ModelPreviewImporter::importPayload(empty, ModelPreviewLimits::standard()).error(),
              ModelPreviewImportError::tooLarge);
}

// The texture lies inside the usdz, in the service's private copy: it must be opened there, under the
// sandbox's filters, and arrive as it does in process.
TEST_F(OrreryLaunched, ATexturedUsdzGivesTheSamePayloadThroughTheServiceAsInProcess) {
    const std::string textured = BW_EXAMPLE_MODELS "/cube.usdz";
    ModelPreviewExtractor::ExtractionNotes notes;
    // The import in this process is the reference for the service's answer. Empty notes show that
    // the texture was read without remark, so a missing one later would be the service's doing.
    const auto inProcess = ModelPreviewImporter::importPayload(textured, ModelPreviewLimits::standard(), notes);
    ASSERT_TRUE(inProcess);
    ASSERT_EQ(inProcess->textures.size(), 1u);
    EXPECT_EQ(notes, ModelPreviewExtractor::ExtractionNotes{});

    auto remote = remoteFor(BW_MODELPREVIEW_APP_DIR);
    remote->importModel(textured, "usdz", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(1));
    const auto& result = outcomes.at(0);
    ASSERT_TRUE(result) << result.error().text;
    const auto payload = ModelPreviewPayload::decode(result->bytes(), ModelPreviewLimits::standard());
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->textures.size(), 1u);
    // Checks the link as well as the texture: the first material must point at index 0, the only
    // texture there is.
    EXPECT_EQ(payload->materials.at(0).texture, 0);
    // The decoded payloads are compared next; the size also shows that the reply carries no bytes
    // beyond the encoding made in process.
    EXPECT_EQ(result->size(), inProcess->encoded().size());
    EXPECT_TRUE(*payload == *inProcess);
}

// Only the model file reaches the service: the usda's texture beside it cannot be opened there, and the
// service says so in the client's log while the model arrives without it.
TEST_F(OrreryLaunched, ATextureTheServiceCannotOpenIsReportedInTheClientsLog) {
    // The launcher's reader may still deliver after this test's body: the log outlives it.
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    auto log = std::make_shared<Log>();
    ipc::LaunchOptions options;
    // The callback holds its own reference to the log and nothing from the test's stack.
    options.serviceLog = [log](std::string_view service, std::string_view line) {
        if (service == ipc::launcherLogName) return;  // the launcher's own notes
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(line);
        log->changed.notify_all();
    };
    auto remote = remoteFor(BW_MODELPREVIEW_APP_DIR, options);
    remote->importModel(BW_EXAMPLE_MODELS "/cube.usda", "usda", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(1));
    // The missing texture does not fail the import; the model still arrives.
    ASSERT_TRUE(outcomes.at(0));
    std::unique_lock lock(log->mutex);
    // The log line and the reply reach the client by different ways, so having the reply does not
    // mean the line is there. The lock is held from here on while lines is read.
    ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(30), [&] { return !log->lines.empty(); }));
    // Only the start and the end are compared, so the test does not depend on the folder named in
    // between.
    EXPECT_TRUE(log->lines[0].starts_with("texture not opened: ")) << log->lines[0];
    EXPECT_TRUE(log->lines[0].ends_with("/cube.png: No such file or directory")) << log->lines[0];
}

TEST_F(OrreryLaunched, WithoutTheSandboxTheServiceRefusesAndClosesTheFile) {
    // The false turns the sandbox off for this launch; the service has to notice that by itself.
    auto remote = remoteFor(BW_MODELPREVIEW_APP_DIR, ipc::LaunchOptions{false});
    remote->importModel(cubeModel, "obj", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::service("notSandboxed"));

    // Nothing in the service still refers to the model.
    pid_t pid = launcher->processIdentifier(*serviceName);
    ASSERT_NE(pid, 0);
    // Links under /proc show resolved paths, so the model's path has to be resolved too, or the
    // comparison could never match.
    const auto cube = std::filesystem::canonical(cubeModel);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may be gone between listing and reading. The error code keeps that from
        // throwing, and the empty path that results differs from the cube.
        std::error_code ec;
        EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec), cube);
    }
}

#ifdef BW_ORRERY_ADDRESS_SPACE_LIMIT
// The launched process may be the sandbox's own launcher; the service is the one named Orrery among
// its descendants.
pid_t serviceProcess(pid_t launched) {
    // Walks the process tree with a stack of processes still to look at, starting with the
    // launched one itself. Returns 0 when none has the name.
    std::vector<pid_t> pending{launched};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
        if (name == "Orrery") return pid;
        std::error_code ec;
        // Linux lists children per thread, so the lists of all threads have to be read. With the
        // error code, a process that has ended meanwhile gives an empty listing instead of an
        // exception.
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            for (pid_t child; children >> child;) pending.push_back(child);
        }
    }
    return 0;
}

TEST_F(OrreryLaunched, TheServiceRunsUnderItsAddressSpaceLimit) {
    auto remote = remoteFor(BW_MODELPREVIEW_APP_DIR);
    remote->importModel(cubeModel, "obj", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(1));
    pid_t pid = serviceProcess(launcher->processIdentifier(*serviceName));
    ASSERT_NE(pid, 0);
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    bool found = false;
    while (std::getline(limits, line)) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("Max address space", 0) != 0) continue;
        // The label contains spaces itself, so it is cut off before the rest is split at blanks
        // into the soft and the hard limit.
        std::istringstream fields(line.substr(std::string("Max address space").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, std::to_string(BW_ORRERY_ADDRESS_SPACE_LIMIT));
        EXPECT_EQ(hard, std::to_string(BW_ORRERY_ADDRESS_SPACE_LIMIT));
        found = true;
    }
    // Without this the test would pass when no line matched and nothing had been compared.
    EXPECT_TRUE(found);
}
#endif

TEST_F(OrreryLaunched, TheWatchdogEndsAnOverrunningImportAndTheNextCallRelaunches) {
    auto remote = remoteFor(BW_ORRERY_TEST_APP_DIR);
    // A normal import first: it shows that the service works and gives the process identifier to
    // compare with after the relaunch.
    remote->importModel(cubeModel, "obj", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(1));
    expectCube(outcomes.at(0));
    const pid_t first = launcher->processIdentifier(*serviceName);

    remote->importModel(writeModel("# hang"), "obj", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(2));
    // The client cannot tell why the process went; it sees only the lost connection. The exit
    // status below is what points to the watchdog.
    EXPECT_EQ(outcomes.errorAt(1), ModelPreviewRemoteError::of(Kind::connection));
    EXPECT_EQ(exitStatus(), 1);

    remote->importModel(cubeModel, "obj", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(3));
    expectCube(outcomes.at(2));
    // A different process answered, so the third import was not served by a survivor of the
    // second.
    EXPECT_NE(launcher->processIdentifier(*serviceName), first);
    // An interruption keeps the connection: the service came back behind the same one.
    EXPECT_EQ(connectionsMade, 1);
}

TEST_F(OrreryLaunched, ADeadServiceFailsEveryPendingCallWithConnection) {
    auto remote = remoteFor(BW_ORRERY_TEST_APP_DIR);
    remote->importModel(writeModel("# exit"), "obj", outcomes.completion());
    // Sent without waiting for the first call, so that it is pending too when the process exits.
    // Its model is good, which leaves the lost service as the only reason to fail.
    remote->importModel(cubeModel, "obj", outcomes.completion());
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.errorAt(0), ModelPreviewRemoteError::of(Kind::connection));
    EXPECT_EQ(outcomes.errorAt(1), ModelPreviewRemoteError::of(Kind::connection));
    // Differs from the status 1 of the watchdog test, so the two ways to end can be told apart.
    EXPECT_EQ(exitStatus(), 3);
}

}  // namespace
}  // namespace bw
