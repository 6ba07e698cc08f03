// Model files built to cost far more than the limits allow, each small and written here. Every import
// runs in a forked child: it must give the right answer, grow the child's resident memory by at most
// maxPeakGrowth, stay within maxCpuSeconds of CPU time, and open nothing outside the model's folder.
// Without the checks that bound them, each case passes one of those bounds.
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "modelpreview/import/AssetHeaderCheck.h"
#include "modelpreview/import/ModelPreviewImporter.h"
#include "modelpreview/import/TextureStore.h"
#include "platform/Clock.h"
#include "platform/UniqueFd.h"
#include "tests/modelpreview/import/ImageFixtures.h"

#if defined(__SANITIZE_ADDRESS__)
#define BW_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BW_ADDRESS_SANITIZER 1
#endif
#endif

namespace bw::test {
namespace {
using Error = ModelPreviewImportError;

constexpr std::int64_t maxPeakGrowth = 64LL * 1024 * 1024;
constexpr rlim_t maxCpuSeconds = 10;

struct ChildReport {
    int error = -1;  // a ModelPreviewImportError, or -1 for a payload
    std::int64_t triangles = 0;
    std::int64_t materials = 0;
    std::int64_t textures = 0;
    std::int64_t peakGrowth = 0;
};

struct ChildOutcome {
    std::optional<ChildReport> report;  // none when the child did not finish
    int signal = 0;
};

std::int64_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field))) * 1024;
    }
    return 0;
}

ChildOutcome importInChild(const std::filesystem::path& file, const ModelPreviewLimits& limits) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const rlimit cpu{maxCpuSeconds, maxCpuSeconds + 1};
        ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef BW_ADDRESS_SANITIZER
        // A backstop only (the sanitizer's shadow memory needs the address space): the bound that counts is
        // the resident growth below.
        const rlimit addressSpace{4ULL << 30, 4ULL << 30};
        ::setrlimit(RLIMIT_AS, &addressSpace);
#endif
        // The peak starts at what the child shares with the parent.
        std::ofstream("/proc/self/clear_refs") << "5";
        const std::int64_t before = statusBytes("VmRSS:");
        const auto payload = ModelPreviewImporter::importPayload(file, limits);
        ChildReport report;
        if (payload) {
            for (const auto& mesh : payload->meshes) report.triangles += mesh.triangleCount();
            report.materials = static_cast<std::int64_t>(payload->materials.size());
            report.textures = static_cast<std::int64_t>(payload->textures.size());
        } else {
            report.error = static_cast<int>(payload.error());
        }
        report.peakGrowth = statusBytes("VmHWM:") - before;
        [[maybe_unused]] const auto written = ::write(pipeFds[1], &report, sizeof report);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    ChildOutcome outcome;
    ChildReport report;
    if (::read(pipeFds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) outcome.report = report;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

// Reports every file opened in one folder (not below it) while it lives.
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN);
    }
    std::set<std::string> openedFiles() const {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && (event->mask & IN_ISDIR) == 0) names.insert(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    UniqueFd fd_;
};

// A grey PNG whose header promises height rows but whose data holds only rowsPresent, with no end: the
// decoder works through every row it has before it fails.
std::vector<std::uint8_t> truncatedPng(std::uint32_t width, std::uint32_t height, std::uint32_t rowsPresent) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto u32 = [](std::vector<std::uint8_t>& bytes, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        u32(out, static_cast<std::uint32_t>(data.size()));
        std::vector<std::uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        u32(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    std::vector<std::uint8_t> header;
    u32(header, width);
    u32(header, height);
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
    chunk("IHDR", header);
    std::vector<std::uint8_t> row(width + 1, 0);
    std::vector<std::uint8_t> compressed(1 << 16);
    std::vector<std::uint8_t> data;
    z_stream stream{};
    deflateInit(&stream, 9);
    for (std::uint32_t y = 0; y < rowsPresent; ++y) {
        stream.next_in = row.data();
        stream.avail_in = static_cast<uInt>(row.size());
        do {
            stream.next_out = compressed.data();
            stream.avail_out = static_cast<uInt>(compressed.size());
            deflate(&stream, Z_NO_FLUSH);
            data.insert(data.end(), compressed.data(), stream.next_out);
        } while (stream.avail_in > 0);
    }
    stream.next_out = compressed.data();
    stream.avail_out = static_cast<uInt>(compressed.size());
    deflate(&stream, Z_SYNC_FLUSH);
    data.insert(data.end(), compressed.data(), stream.next_out);
    deflateEnd(&stream);
    chunk("IDAT", data);
    return out;
}

// A progressive JPEG whose end marker is replaced by a marker that does not exist: every scan is taken
// in before the decoder fails.
std::vector<std::uint8_t> progressiveJpegWithBadEnd(std::uint32_t side) {
    auto bytes = jpegBytes(side, side, [](std::uint32_t x, std::uint32_t y) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 7 ^ y * 13), static_cast<std::uint8_t>(x * y),
                                           static_cast<std::uint8_t>(x + y)};
    }, 0, true);
    bytes.resize(bytes.size() - 2);
    bytes.insert(bytes.end(), {0xff, 0x02, 0xff, 0xd9});
    return bytes;
}

std::string repeated(const std::string& text, int count) {
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// An OBJ whose materials each name one texture, each used by a triangle of its own.
std::string texturedObj(int materials, const std::string& library) {
    std::string out = "mtllib " + library + "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n";
    for (int i = 0; i < materials; ++i) out += "usemtl m" + std::to_string(i) + "\nf 1/1 2/2 3/3\n";
    return out;
}

// Materials m<first> to m<first + count - 1>, each with the texture.
std::string library(int first, int count, const std::string& texture) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += "newmtl m" + std::to_string(i) + "\nKd 1 1 1\nmap_Kd " + texture + "\n";
    return out;
}

const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

struct HostileCase {
    const char* name;
    const char* file;
    std::function<void(const std::filesystem::path& model)> write;
    std::optional<Error> error;  // none: a payload
    std::int64_t triangles = 0;
    std::int64_t materials = 0;
    ModelPreviewLimits limits = ModelPreviewLimits::standard();
};

ModelPreviewLimits withTriangles(std::int64_t triangles) {
    auto limits = ModelPreviewLimits::standard();
    limits.maxTriangles = triangles;
    return limits;
}

TEST(ModelImportHostile, CostlyFilesAreRefusedOrCutShortWithinBounds) {
    const std::vector<HostileCase> cases{
        {"a material library declaring 20,000 materials", "many.obj",
         [](const auto& model) {
             writeFile(model / "many.obj", "mtllib many.mtl\nmtllib ../outside.mtl\n" + triangle + "usemtl m0\nf 1 2 3\n");
             writeFile(model / "many.mtl", library(0, 20'000, "t.png"));
         },
         Error::tooComplex},
        {"one truncated 65535 x 256 PNG named by 256 materials", "png.obj",
         [](const auto& model) {
             writeFile(model / "png.obj", texturedObj(256, "png.mtl"));
             writeFile(model / "png.mtl", library(0, 255, "t.png") + "newmtl m255\nmap_Kd ../outside.png\n");
             writeFile(model / "t.png", truncatedPng(65'535, 256, 255));
         },
         std::nullopt, 256, 256},
        {"one progressive JPEG failing after its last scan named by 256 materials", "jpeg.obj",
         [](const auto& model) {
             writeFile(model / "jpeg.obj", texturedObj(256, "jpeg.mtl"));
             // Spelt three ways: one file all the same.
             writeFile(model / "jpeg.mtl", library(0, 85, "t.jpg") + library(85, 85, "./t.jpg") + library(170, 86, "sub/../t.jpg"));
             std::filesystem::create_directories(model / "sub");
             writeFile(model / "t.jpg", progressiveJpegWithBadEnd(1024));
         },
         std::nullopt, 256, 256},
        {"an OBJ of 500,000 triangles under a limit of 100,000", "faces.obj",
         [](const auto& model) { writeFile(model / "faces.obj", triangle + repeated("f 1 2 3\n", 500'000)); },
         Error::tooComplex, 0, 0, withTriangles(100'000)},
        {"an OBJ of 200,000 groups of one triangle each", "groups.obj",
         [](const auto& model) {
             std::string obj = triangle;
             for (int i = 0; i < 200'000; ++i) obj += "g g" + std::to_string(i) + "\nf 1 2 3\n";
             writeFile(model / "groups.obj", obj);
         },
         Error::tooComplex},
        {"an OBJ face of 4,000,002 corners", "corners.obj",
         [](const auto& model) { writeFile(model / "corners.obj", triangle + "f" + repeated(" 1 2 3", 1'333'334) + "\n"); },
         Error::tooComplex},
        {"a PLY of 80,000 faces with 255 corners each", "corners.ply",
         [](const auto& model) {
             std::string ply =
                 "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                 "property float z\nelement face 80000\nproperty list uchar uchar vertex_indices\nend_header\n";
             ply += std::string(36, '\0');
             std::string face(1, '\xff');
             for (int i = 0; i < 255; ++i) face += static_cast<char>(i % 3);
             writeFile(model / "corners.ply", ply + repeated(face, 80'000));
         },
         Error::tooComplex},
        {"a sparse STL of 1 TiB", "sparse.stl",
         [](const auto& model) {
             const UniqueFd fd(::open((model / "sparse.stl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
             ASSERT_EQ(::ftruncate(fd.get(), 1LL << 40), 0);
         },
         Error::tooLarge},
        {"a named pipe", "pipe.obj",
         [](const auto& model) {
             std::filesystem::create_directories(model);
             ASSERT_EQ(::mkfifo((model / "pipe.obj").c_str(), 0600), 0);
         },
         Error::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        writeFile(folder / "outside.mtl", "newmtl outside\nKd 1 0 0\n");
        writeFile(folder / "outside.png", solidPng(2, 2, {255, 0, 0, 255}));
        const auto model = folder / "model";
        std::filesystem::create_directories(model);
        c.write(model);
        const OpenWatch watch(folder.path());
        const auto outcome = importInChild(model / c.file, c.limits);
        ASSERT_TRUE(outcome.report) << "the child ended on signal " << outcome.signal;
        const ChildReport& report = *outcome.report;
        if (c.error) {
            EXPECT_EQ(report.error, static_cast<int>(*c.error));
        } else {
            EXPECT_EQ(report.error, -1);
            EXPECT_EQ(report.triangles, c.triangles);
            EXPECT_EQ(report.materials, c.materials);
            EXPECT_EQ(report.textures, 0);
        }
        EXPECT_LE(report.peakGrowth, maxPeakGrowth);
        EXPECT_EQ(watch.openedFiles(), std::set<std::string>{});
    }
}

// The counts taken before assimp runs never fall below what assimp then builds, however the lines are
// ended, continued or indented: assimp itself is the oracle.
TEST(ModelImportHostile, CountsBeforeAssimpCoverWhatItBuilds) {
    const std::vector<std::string> texts{
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 1 2 4 3\n",
        "v 0 0 0\rv 1 0 0\rv 0 1 0\rv 1 1 0\rf 1 2 3\rf 1 2 4 3\r",
        "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nv 1 1 0\r\nf 1 2 \\\r\n4 3\r\nf 1 2 3\r\n",
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 \\\n2 \\\n4 \\\n3\n",
        "v 0 0 0\fv 1 0 0\fv 0 1 0\fv 1 1 0\ff 1 2 3\ff 1 2 4 3\f",
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf\t1\t2\t4\t3\n  f 1 2 3\nl 1 2 3 4\np 1 2 3\n",
        // Groups and materials: a change followed by polygons is a mesh; the same name again, an empty
        // group or an object name is not.
        "v 0 0 0\nv 1 0 0\nv 0 1 0\ng a\nf 1 2 3\ng b\nf 1 2 3\ng a\nf 1 2 3\ng a\nf 1 2 3\n",
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl x\nf 1 2 3\nusemtl y\nf 1 2 3\nusemtl x\nusemtl x\nf 1 2 3\n",
        "v 0 0 0\nv 1 0 0\nv 0 1 0\no a\nf 1 2 3\no b\nf 1 2 3\no a\nf 1 2 3\ng\ng c\ng\nl 1 2\n",
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\ng a b\nusemtl x\nf 1 2 3\ng a  b\np 1\nf 1 2 3\n",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        const auto counts = AssetHeaderCheck::itemCounts("obj", bytes);
        ASSERT_TRUE(counts);
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFileFromMemory(bytes.data(), bytes.size(), 0, "obj");
        ASSERT_NE(scene, nullptr);
        AssetHeaderCheck::ItemCounts built;
        for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
            built.meshes += (scene->mMeshes[m]->mPrimitiveTypes & aiPrimitiveType_POLYGON) ||
                            (scene->mMeshes[m]->mPrimitiveTypes & aiPrimitiveType_TRIANGLE);
            for (unsigned f = 0; f < scene->mMeshes[m]->mNumFaces; ++f) {
                const unsigned corners = scene->mMeshes[m]->mFaces[f].mNumIndices;
                built.corners += corners;
                if (corners > 2) built.triangles += corners - 2;
            }
        }
        EXPECT_GT(built.triangles, 0u);
        EXPECT_GE(counts->triangles, built.triangles);
        EXPECT_GE(counts->corners, built.corners);
        // Meshes the other way round: the count refuses a file only when assimp would build too many.
        EXPECT_GE(counts->meshes, 1u);
        EXPECT_LE(counts->meshes, built.meshes);
    }
    // Material libraries: a name declared again is one material; names that differ in their blanks are two.
    auto within = [](const std::string& library, std::uint64_t maxMaterials) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(library.data()), library.size());
        return AssetHeaderCheck::materialsWithin(std::vector{bytes}, maxMaterials);
    };
    EXPECT_TRUE(within("newmtl a\nKd 1 1 1\nnewmtl a\nnewmtl b\n", 2));
    EXPECT_FALSE(within("newmtl a b\nnewmtl a  b\nnewmtl a b\r", 1));
    EXPECT_FALSE(within("newmtl a\rnewmtl b\fnewmtl c\n", 2));
}

// The model info tool answers at once for a file it must not read whole or wait on.
TEST(ModelImportHostile, ModelInfoAnswersAtOnceForASparseTerabyteAndANamedPipe) {
    TemporaryFolder folder;
    {
        const UniqueFd fd(::open((folder / "sparse.stl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::ftruncate(fd.get(), 1LL << 40), 0);
    }
    ASSERT_EQ(::mkfifo((folder / "pipe.obj").c_str(), 0600), 0);
    for (const auto& [name, answer] : {std::pair{"sparse.stl", "tooLarge"}, std::pair{"pipe.obj", "failed"}}) {
        SCOPED_TRACE(name);
        const auto path = folder / name;
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::alarm(60);  // a hang ends in a signal the test reports, not in a stuck test
            ::execl(BW_MODELINFO_PATH, BW_MODELINFO_PATH, path.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(output[1]);
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        ::close(output[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(text, path.string() + ": import failed: " + answer + "\n");
    }
}

// A clock whose thread CPU time moves on by a step at every reading, so decoding "takes" time per row.
class TickingClock final : public Clock {
public:
    explicit TickingClock(double step) : step_(step) {}
    double mediaTime() const override { return 0; }
    double systemUptime() const override { return 0; }
    double threadCPUTime() const override { return cpu_ += step_; }

private:
    double step_;
    mutable double cpu_ = 0;
};

TEST(ModelImportHostile, TextureDecodingOfOneImportHasOnePixelAndTimeBudget) {
    TemporaryFolder folder;
    for (int i = 0; i < 4; ++i) writeFile(folder / ("t" + std::to_string(i) + ".png"), solidPng(100, 100, {9, 9, 9, 255}));
    auto decodeAll = [&](TextureDecodeBudget budget) {
        TextureStore store;
        store.limits = ModelPreviewLimits::standard();
        store.modelFolder = folder.path();
        store.decoding = budget;
        std::vector<std::int32_t> indices;
        for (int i = 0; i < 4; ++i) indices.push_back(store.index(std::string("t" + std::to_string(i) + ".png")));
        return indices;
    };
    EXPECT_EQ(decodeAll(TextureDecodeBudget()), (std::vector<std::int32_t>{0, 1, 2, 3}));
    // Pixels for two images and a half.
    EXPECT_EQ(decodeAll(TextureDecodeBudget(25'000, 1e9)), (std::vector<std::int32_t>{0, 1, -1, -1}));
    // A tick of 1 ms a reading: a 100-row image takes about a tenth of a second.
    const TickingClock clock(0.001);
    const ScopedClock installed(clock);
    EXPECT_EQ(decodeAll(TextureDecodeBudget(TextureDecodeBudget::standardPixels, 0.25)),
              (std::vector<std::int32_t>{0, 1, -1, -1}));
}

// A file that was read and gave no image is not read again, whatever its name's spelling; one that could
// not be opened is tried again, as it may yet appear.
TEST(ModelImportHostile, AFileThatFailedIsNotReadAgain) {
    TemporaryFolder folder;
    writeFile(folder / "bad.png", truncatedPng(64, 64, 32));
    TextureStore store;
    store.limits = ModelPreviewLimits::standard();
    store.modelFolder = folder.path();
    EXPECT_EQ(store.index(std::string("bad.png")), -1);
    EXPECT_EQ(store.failedFiles.size(), 1u);
    writeFile(folder / "bad.png", solidPng(2, 2, {1, 2, 3, 255}));  // the same file, now whole
    EXPECT_EQ(store.index(std::string("bad.png")), -1);
    EXPECT_EQ(store.index(std::string("./sub/../bad.png")), -1);
    EXPECT_EQ(store.index(std::string("missing.png")), -1);
    writeFile(folder / "missing.png", solidPng(2, 2, {1, 2, 3, 255}));
    EXPECT_EQ(store.index(std::string("missing.png")), 0);
    EXPECT_EQ(store.failedFiles.size(), 1u);
}

}  // namespace
}  // namespace bw::test
