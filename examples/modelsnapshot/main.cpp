// Imports each model through the sandboxed Orrery service and writes a PNG of it rendered on the
// stage under the studio rig, named after the model's file name (cube.usdz gives cube.usdz.png).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "modelpreview/ModelPreviewFormat.h"
#include "modelpreview/client/ModelPreviewRemote.h"
#include "platform/ImagePng.h"
#include "modelpreview/viewer/ModelPreviewStage.h"

namespace {

// Takes the models one after another: each is imported by the service, its bytes are decoded and
// made into a model here, and the stage renders that to an image which is written as a PNG. One
// offscreen renderer and one set of names already used serve the whole run. A model that fails at
// some step is reported, counted and passed over, so the rest still get their pictures, and the
// exit status is 1 if the count is not zero.
const char* describe(const bw::ModelPreviewRemoteError& error) {
    using Kind = bw::ModelPreviewRemoteError::Kind;
    switch (error.kind) {
    // This points into the error's own string, so it is good only while the error lives; the
    // caller prints it at once.
    case Kind::service: return error.text.c_str();
    case Kind::unavailable: return "the Orrery service is not installed beside this program";
    case Kind::unreadable: return "cannot open the file";
    case Kind::connection: return "lost the connection to the service";
    case Kind::timeout: return "the service did not answer in time";
    case Kind::invalidPayload: return "the payload does not decode";
    }
    return "failed";
}

// The model's whole file name, so that cube.obj and cube.usdz give two pictures; a name met before in
// this run (the same name in two folders) gets a number.
std::string pngName(const std::string& path, std::set<std::string>& written) {
    const std::string name = std::filesystem::path(path).filename().string();
    std::string png = name + ".png";
    // insert() both tests the name and reserves it. A second cube.usdz finds cube.usdz.png taken
    // and gets cube.usdz-2.png, a third cube.usdz-3.png.
    for (int n = 2; !written.insert(png).second; ++n) png = name + "-" + std::to_string(n) + ".png";
    return png;
}

}  // namespace

int main(int argc, char** argv) {
    bool dark = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--dark") == 0) {
        dark = true;
        ++first;
    }
    // Needs the folder and at least one model after the option: "--dark out cube.obj" has argc 4
    // and first 2, which leaves 2 and passes.
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: bw-modelsnapshot [--dark] OUTPUT-FOLDER MODEL-FILE...\n");
        return 2;
    }
    const std::filesystem::path output = argv[first];
    std::error_code ec;
    // This overload reports through ec and does not throw; a folder that exists already is no
    // error.
    std::filesystem::create_directories(output, ec);
    auto renderer = bw::ViewerOffscreenRenderer::make();
    if (!renderer) {
        std::fprintf(stderr, "bw-modelsnapshot: no surfaceless EGL display with OpenGL 3.3 core\n");
        return 1;
    }
    const auto& remote = bw::ModelPreviewRemote::shared();
    int failures = 0;
    std::set<std::string> written;
    for (int i = first + 1; i < argc; ++i) {
        const std::string path = argv[i];
        const auto extension = bw::ModelPreviewFormat::fileExtension(std::filesystem::path(path).filename().string(),
                                                                     std::nullopt);
        if (!extension) {
            std::printf("%s: not a model file this viewer takes\n", path.c_str());
            ++failures;
            continue;
        }
        // The promise turns the callback into a plain wait: get() holds the loop until the answer
        // is set, so one model is imported at a time.
        std::promise<bw::ModelPreviewRemote::Result> answer;
        remote->importModel(path, *extension, [&answer](bw::ModelPreviewRemote::Result result) {
            answer.set_value(std::move(result));
        });
        auto result = answer.get_future().get();
        if (!result) {
            std::printf("%s: import failed: %s\n", path.c_str(), describe(result.error()));
            ++failures;
            continue;
        }
        const auto limits = bw::ModelPreviewLimits::standard();
        auto payload = bw::ModelPreviewPayload::decode(result->bytes(), limits);
        // A payload that did not decode becomes an error of the same type as a failed make(), so
        // the one test below covers both.
        auto model = payload ? bw::ModelPreviewModel::make(*payload, limits)
                             : bw::unexpected(bw::ModelPreviewPayloadError::malformed);
        if (!model) {
            std::printf("%s: the service's payload is not valid\n", path.c_str());
            ++failures;
            continue;
        }
        auto image = bw::ModelPreviewStage::renderSnapshot(**model, 480, 360, 2, dark, *renderer);
        if (!image) {
            const auto why = bw::describe(image.error());
            std::printf("%s: %.*s\n", path.c_str(), int(why.size()), why.data());
            ++failures;
            continue;
        }
        // The name is reserved only once there is an image, so a model that failed earlier uses up
        // no number.
        const auto png = output / pngName(path, written);
        if (!bw::writePng(*image, png)) {
            std::printf("%s: could not write %s\n", path.c_str(), png.c_str());
            ++failures;
            continue;
        }
        const auto& statistics = (*model)->statistics();
        std::printf("%s: %lld meshes, %lld vertices, %lld triangles, payload %zu bytes -> %s (%lld x %lld)\n",
                    path.c_str(), static_cast<long long>(statistics.meshCount),
                    static_cast<long long>(statistics.vertexCount), static_cast<long long>(statistics.triangleCount),
                    result->size(), png.c_str(), static_cast<long long>(image->width),
                    static_cast<long long>(image->height));
    }
    return failures ? 1 : 0;
}
