// The import service in process, with its sandbox check, importer and watchdog replaced, and the copy
// of received files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/service/ModelCopy.h"
#include "modelpreview/service/ModelPreviewImportService.h"
#include "platform/TemporaryFolder.h"

namespace bw {
namespace {

using Error = ModelPreviewImportError;

// The two parts of the service's reply, of which the tests expect exactly one to be set. An Answer
// with neither means that no reply came in time.
struct Answer {
    std::optional<ipc::Blob> payload;
    std::optional<std::string> error;
};

// Three corners of three coordinates and one triangle. It is what the replaced importer returns by
// default, and the decoded reply is compared with a fresh one.
ModelPreviewPayload triangle() {
    ModelPreviewPayload payload;
    ModelPreviewPayload::Mesh mesh;
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    mesh.indices = {0, 1, 2};
    payload.meshes.push_back(mesh);
    return payload;
}

ipc::FileHandle openFile(const std::filesystem::path& path) {
    return ipc::FileHandle(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// Runs the real service with replacements that write to one list of events. Work done by the
// service and replies noted by the tests land in that list in the order they happen, and most
// order checks compare it as a whole.
class OrreryService : public ::testing::Test {
protected:
    void SetUp() override {
        ModelPreviewImportService::Environment environment;
        // Lies inside the test's temporary folder, where workFolderIsEmpty can look for copies
        // left behind.
        environment.workDirectory = folder.path() / "work";
        // Reads the member when the service asks, so a test can still change it after SetUp has
        // made the service.
        environment.isSandboxed = [this] { return sandboxed; };
        environment.importer = [this](const std::filesystem::path& model, const ModelPreviewLimits&)
            -> Expected<ModelPreviewPayload, Error> {
            // The first line, read no further than a few bytes into a large file.
            std::string contents(32, '\0');
            std::ifstream(model).read(contents.data(), std::streamsize(contents.size()));
            // The buffer starts as 32 zero bytes, so a short file ends at the first zero: "v 0 0
            // 0" is cut at index 7. A file from sizedFile reads as zeros and gives an empty text.
            // A newline or a zero must come within the 32 bytes, since a size of npos cannot be
            // resized to.
            contents.resize(std::min(contents.find('\n'), contents.find('\0')));
            // Recorded before the import itself, so the event is there even while a test's
            // importer blocks or after it throws.
            record("import " + model.filename().string() + " " + contents);
            if (importer) return importer(model);
            return triangle();
        };
        // Stands in for ending the process, which lets a test see the watchdog fire and then carry
        // on.
        environment.watchdogExpired = [this] { record("watchdog"); };
        environment.clock = &clock;
        service = ModelPreviewImportService::make(timeout, ModelPreviewLimits::standard(), std::move(environment));
    }

    void record(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can compare it while the service goes on
    // recording.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Waits for the length of the list, not for new events: after events.clear() the count starts
    // again from zero. False after ten seconds.
    bool waitForEvents(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
    }

    // Sends one request and waits for its reply.
    Answer request(const ipc::FileHandle& file, const std::string& extension) {
        std::mutex m;
        std::condition_variable done;
        std::optional<Answer> answer;
        // The reply may come on another thread, so the answer is handed over under the mutex and
        // the wait below tests the value itself; a reply that comes before the wait starts is not
        // missed.
        service->importModel(file, extension, [&](std::optional<ipc::Blob> payload, std::optional<std::string> error) {
            std::lock_guard lock(m);
            answer = Answer{std::move(payload), std::move(error)};
            done.notify_all();
        });
        std::unique_lock lock(m);
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
        return answer.value_or(Answer{});
    }
    Answer request(const std::filesystem::path& path, const std::string& extension) {
        return request(openFile(path), extension);
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& contents) {
        auto path = folder.path() / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    // Extends the file without writing, so a file at the size limit is quick to make. Its contents
    // read as zeros.
    std::filesystem::path sizedFile(const std::string& name, off_t size) {
        auto path = folder.path() / name;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_EQ(::ftruncate(fd.get(), size), 0);  // sparse: no disk needed
        return path;
    }
    bool workFolderIsEmpty() {
        std::error_code ec;
        // With an error code is_empty gives false for a missing folder, so the second test is
        // needed: a work folder that has been removed counts as empty too.
        return std::filesystem::is_empty(folder.path() / "work", ec) || !std::filesystem::exists(folder.path() / "work");
    }

    TemporaryFolder folder{"orrery-test"};
    ManualClock clock;
    double timeout = 20;
    bool sandboxed = true;
    std::function<Expected<ModelPreviewPayload, Error>(const std::filesystem::path&)> importer;
    std::shared_ptr<ModelPreviewImportService> service;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

TEST_F(OrreryService, ExtensionIsLowerCasedButNeitherTrimmedNorStrippedOfADot) {
    // The name on disk ends in neither accepted extension; the copy's name must come from the
    // extension sent with the request.
    const auto model = writeFile("scene.bin", "v 0 0 0");
    struct Case {
        std::string extension;
        std::optional<std::string> copyName;  // none: refused
    } cases[] = {
        {"obj", "model.obj"}, {"OBJ", "model.obj"}, {"UsDz", "model.usdz"}, {"ply", "model.ply"},
        {".obj", std::nullopt}, {" obj", std::nullopt}, {"obj ", std::nullopt}, {"zip", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The previous request has been answered, so nothing is recording now, and the comparison
        // below sees this case's events alone.
        events.clear();
        auto answer = request(model, c.extension);
        if (c.copyName) {
            ASSERT_TRUE(answer.payload) << c.extension;
            EXPECT_FALSE(answer.error);
            EXPECT_EQ(recorded(), std::vector<std::string>{"import " + *c.copyName + " v 0 0 0"});
            auto decoded = ModelPreviewPayload::decode(answer.payload->bytes(), ModelPreviewLimits::standard());
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, triangle());
        } else {
            EXPECT_FALSE(answer.payload) << c.extension;
            EXPECT_EQ(answer.error, "unsupportedFormat") << c.extension;
            // The refusal comes before the importer is called.
            EXPECT_TRUE(recorded().empty());
        }
        // Checked right after the reply, so the copy must have been removed before the reply was
        // sent.
        EXPECT_TRUE(workFolderIsEmpty()) << c.extension;
    }
}

TEST_F(OrreryService, FileSizeLimitHoldsAtTheExactBoundary) {
    const auto limit = ModelPreviewLimits::standard().maxFileSize;
    EXPECT_TRUE(request(sizedFile("exact.obj", limit), "obj").payload);

    // One byte more, or none, is refused before a byte is read: the sender's offset stays put. An empty
    // file gets the answer the importer gives it in process.
    ASSERT_EQ(ModelPreviewImporter::importPayload(sizedFile("empty.obj", 0), ModelPreviewLimits::standard()).error(),
              ModelPreviewImportError::tooLarge);
    for (auto [size, error] : {std::pair{off_t(limit + 1), "tooLarge"}, std::pair{off_t(0), "tooLarge"}}) {
        auto file = openFile(sizedFile("refused.obj", size));
        // A duplicate shares its file offset with the original and stays open when the service
        // closes the handle, so it can still show whether the service moved the offset.
        UniqueFd shared(::dup(file.fd()));
        ::lseek(shared.get(), 0, SEEK_END);
        // The offset now stands at the end of the file. For the oversized file that is limit + 1,
        // so a rewind to the start would show as a change.
        const off_t before = ::lseek(shared.get(), 0, SEEK_CUR);
        auto answer = request(file, "obj");
        EXPECT_EQ(answer.error, error) << size;
        EXPECT_EQ(::lseek(shared.get(), 0, SEEK_CUR), before);
    }
    // Only the file of exactly the limit reached the importer.
    EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(OrreryService, OnlyRegularFilesAreCopied) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
    // The pipe holds a readable line and its write end stays open, so the refusal cannot come from
    // lack of data; it has to come from the kind of descriptor.
    ASSERT_EQ(::write(pipeWrite.get(), "v 0 0 0\n", 8), 8);
    int socketEnds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketEnds), 0);
    // The other end stays open for the whole test, so the socket is still connected when the
    // service gets it.
    UniqueFd socketOther(socketEnds[1]);
    ipc::FileHandle descriptors[] = {
        ipc::FileHandle(UniqueFd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))),
        ipc::FileHandle(std::move(pipeRead)),
        ipc::FileHandle(UniqueFd(socketEnds[0])),
    };
    for (const auto& file : descriptors) {
        auto answer = request(file, "obj");
        EXPECT_EQ(answer.error, "failed");
        EXPECT_FALSE(answer.payload);
    }
    EXPECT_TRUE(recorded().empty());
}

TEST_F(OrreryService, UnsandboxedProcessAnswersEveryRequestNotSandboxedAndClosesTheFile) {
    sandboxed = false;
    // The second extension would be refused with unsupportedFormat in a sandbox. Getting
    // notSandboxed shows that the sandbox is checked first.
    for (const std::string extension : {"obj", "zip"}) {
        auto file = openFile(writeFile("cube.obj", "v 0 0 0"));
        auto answer = request(file, extension);
        EXPECT_EQ(answer.error, "notSandboxed");
        // This is the test's own handle: the service closes it even when it refuses the request.
        EXPECT_FALSE(file.valid());
    }
    EXPECT_TRUE(recorded().empty());
}

TEST_F(OrreryService, EveryRequestClosesItsFileBeforeTheReply) {
    auto file = openFile(writeFile("cube.obj", "v 0 0 0"));
    bool openAtReply = true;
    // Starts with the failing value, so the test passes only if the callback has really looked.
    std::mutex m;
    std::condition_variable done;
    bool replied = false;
    service->importModel(file, "obj", [&](std::optional<ipc::Blob>, std::optional<std::string>) {
        std::lock_guard lock(m);
        // Looked at inside the callback, because after the wait a file closed later than the reply
        // would seem closed in time.
        openAtReply = file.valid();
        replied = true;
        done.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return replied; }));
    EXPECT_FALSE(openAtReply);
}

TEST_F(OrreryService, RequestsRunOneAtATimeInArrivalOrder) {
    auto first = writeFile("first.obj", "first");
    auto second = writeFile("second.obj", "second");
    for (const auto& path : {first, second}) {
        // Both requests are sent before either is answered. The name is copied into the callback,
        // which runs after the loop variable may be gone.
        service->importModel(openFile(path), "obj", [this, name = path.stem().string()](std::optional<ipc::Blob> payload,
                                                                                        std::optional<std::string>) {
            record("reply " + name + (payload ? " payload" : " error"));
        });
    }
    ASSERT_TRUE(waitForEvents(4));
    // Both copies are called model.obj, so the first line of the file tells them apart. The first
    // reply stands before the second import: the service does not start a request until the one
    // before it is answered.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"import model.obj first", "reply first payload",
                                                     "import model.obj second", "reply second payload"}));
}

TEST_F(OrreryService, ImportErrorsTravelAsCaseNamesAndLeaveNoFolderBehind) {
    const auto model = writeFile("cube.obj", "v 0 0 0");
    struct Case {
        std::function<Expected<ModelPreviewPayload, Error>(const std::filesystem::path&)> importer;
        std::string reply;
    } cases[] = {
        {[](auto&) { return unexpected(Error::emptyModel); }, "emptyModel"},
        {[](auto&) { return unexpected(Error::tooComplex); }, "tooComplex"},
        {[](auto&) { return unexpected(Error::unsupportedFormat); }, "unsupportedFormat"},
        // An allocation refused under the address-space limit.
        {[](auto&) -> Expected<ModelPreviewPayload, Error> { throw std::bad_alloc(); }, "failed"},
    };
    for (const auto& c : cases) {
        importer = c.importer;
        auto answer = request(model, "obj");
        EXPECT_EQ(answer.error, c.reply);
        EXPECT_FALSE(answer.payload);
        // The copy is removed after a failed import as well, including the one that ended in an
        // exception.
        EXPECT_TRUE(workFolderIsEmpty());
    }
}

TEST_F(OrreryService, WatchdogFiresWhenTheImportOverrunsAndNotAfterItFinished) {
    std::mutex m;
    std::condition_variable released;
    bool release = false;
    importer = [&](const std::filesystem::path&) -> Expected<ModelPreviewPayload, Error> {
        // Runs inside the import, when the watchdog is already set: 21 on the manual clock is past
        // the timeout of 20. The wait that follows holds the import open, or it could finish and
        // cancel the watchdog before it fires.
        clock.advance(timeout + 1);
        std::unique_lock lock(m);
        released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return triangle();
    };
    service->importModel(openFile(writeFile("slow.obj", "slow")), "obj",
                         [this](std::optional<ipc::Blob>, std::optional<std::string>) { record("reply"); });
    ASSERT_TRUE(waitForEvents(2));
    // No reply yet: the watchdog fired while the import was still running.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"import model.obj slow", "watchdog"}));
    {
        std::lock_guard lock(m);
        release = true;
        released.notify_all();
    }
    // The replaced watchdog ends nothing, so the released import still completes and its reply is
    // the third event. Waiting for it also makes sure that the list can be cleared.
    ASSERT_TRUE(waitForEvents(3));

    // A finished import's watchdog is cancelled: time passing afterwards fires nothing.
    events.clear();
    // Back to the default triangle, since the slow importer would advance the clock again.
    importer = nullptr;
    request(writeFile("fast.obj", "fast"), "obj");
    clock.advance(10 * timeout);
    // Lets timers that are due run first, so a watchdog left behind would be in the list by now.
    ASSERT_TRUE(clock.waitUntilIdle());
    EXPECT_EQ(recorded(), std::vector<std::string>{"import model.obj fast"});
}

TEST_F(OrreryService, StartRemovesWhatAKilledImportLeft) {
    // A copy in a folder of its own under the work directory, as an import that was killed halfway
    // would leave it.
    auto leftover = folder.path() / "work" / "0A1B" / "model.obj";
    std::filesystem::create_directories(leftover.parent_path());
    std::ofstream(leftover) << "v 0 0 0";
    ModelPreviewImportService::Environment environment;
    environment.workDirectory = folder.path() / "work";
    // The fixture's service was made before the leftover existed, so only this second start can
    // remove it. No request is sent: the cleaning belongs to make and is done when it returns, and
    // it takes the whole work folder.
    auto restarted = ModelPreviewImportService::make(20, ModelPreviewLimits::standard(), environment);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "work"));
}

// Calls the copy functions directly, without a service, so that a test can change the source
// between the size check and the copy.
class OrreryCopy : public ::testing::Test {
protected:
    TemporaryFolder folder{"orrery-test"};
};

TEST_F(OrreryCopy, AFileThatGrowsAfterItsSizeWasCheckedIsRefusedOnceItPassesTheLimit) {
    const auto source = folder.path() / "growing.obj";
    // Several chunks long, so the limit has to hold over the sum of the reads and not just for
    // one.
    const std::int64_t limit = 3 * ModelCopy::chunkSize;
    UniqueFd writer(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(writer.get(), limit), 0);
    UniqueFd reader(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ModelCopy::checkSource(reader.get(), limit));
    // The check above saw exactly the limit and passed. One more byte now must be caught by the
    // copy's own count, as the earlier size no longer holds.
    ASSERT_EQ(::ftruncate(writer.get(), limit + 1), 0);
    EXPECT_EQ(ModelCopy::copyBytes(reader.get(), folder.path() / "copy.obj", limit, nullptr), Error::tooLarge);

    // A file that shrinks simply ends early.
    ASSERT_EQ(::ftruncate(writer.get(), 10), 0);
    // An empty result means success. The reader has been used before, yet the copy gets the ten
    // bytes from the start of the file.
    EXPECT_EQ(ModelCopy::copyBytes(reader.get(), folder.path() / "short.obj", limit, nullptr), std::nullopt);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "short.obj"), 10u);
}

TEST_F(OrreryCopy, ACopyPastItsDeadlineStopsBetweenChunks) {
    const auto source = folder.path() / "slow.obj";
    UniqueFd writer(::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(writer.get(), 3 * ModelCopy::chunkSize), 0);
    UniqueFd reader(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    int checks = 0;
    // The deadline is asked before a chunk is copied: the first two answers are false and let two
    // chunks through, the third is true and stops the copy. The partial file stays at the
    // destination, two chunks long, for the caller to remove.
    auto result = ModelCopy::copyModel(reader.get(), folder.path() / "copy.obj", ModelPreviewLimits::standard().maxFileSize,
                                       [&] { return ++checks > 2; });
    EXPECT_EQ(result, Error::failed);
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "copy.obj"), std::uintmax_t(2 * ModelCopy::chunkSize));
}

TEST_F(OrreryCopy, CopiesFromTheStartWhateverTheSendersOffset) {
    const auto source = folder.path() / "model.obj";
    std::ofstream(source) << "v 1 2 3\n";
    UniqueFd reader(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ::lseek(reader.get(), 4, SEEK_SET);
    // The offset of 4 stands before the "2"; a copy from there would hold only "2 3". The limit of
    // 100 is well above the file's 8 bytes and plays no part.
    ASSERT_EQ(ModelCopy::copyModel(reader.get(), folder.path() / "copy.obj", 100, nullptr), std::nullopt);
    std::string copied;
    std::getline(std::ifstream(folder.path() / "copy.obj"), copied);
    EXPECT_EQ(copied, "v 1 2 3");
    // An existing destination is never written through.
    EXPECT_EQ(ModelCopy::copyModel(reader.get(), folder.path() / "copy.obj", 100, nullptr), Error::failed);
}

}  // namespace
}  // namespace bw
