/*
 * Takes a model file from path to scene tree to payload. The lowercased extension picks the road
 * before the file is opened; the bytes are then read once and handed to that road, and the
 * top-level nodes it returns go under a fresh root. On the asset road, all-zero normals are
 * dropped first, because generation skips a geometry that already has a normal source. Cameras and
 * lights are cleared last, on both roads. The importPayload overloads end in the one taking
 * ImportNotes, which runs importScene and then the extractor.
 */
#include "modelpreview/import/ModelPreviewImporter.h"

#include "modelpreview/ModelPreviewFormat.h"
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "modelpreview/import/AssetRoad.h"
#include "modelpreview/import/ModelFile.h"
#include "modelpreview/import/ModelPreviewExtractor.h"
#include "modelpreview/import/NormalGeneration.h"
#include "modelpreview/import/UsdRoad.h"

namespace bw::ModelPreviewImporter {

namespace {

// Depth first, parent before children. Geometries may be shared, so a changed one is a copy, unless this
// node is its only holder: the roads build every geometry as a mutable object, so it is changed in place.
// A normal source of single-precision vectors that are all zero (+0 or -0) says nothing about the
// surface; lit as it stands every vertex would face up.
bool allZero(const ImportScene::GeometrySource& source) {
    // A layout this test cannot read counts as not zero, so its normals are kept as they are.
    if (!source.usesFloatComponents || source.bytesPerComponent != 4 || source.componentsPerVector < 3 ||
        source.dataOffset < 0 || source.vectorCount < 1)
        return false;
    const auto bytes = source.bytes();
    // A stride of 0 means tightly packed vectors: 12 bytes for three components, 16 for four.
    const std::size_t stride = static_cast<std::size_t>(source.dataStride > 0 ? source.dataStride : source.componentsPerVector * 4);
    const auto offset = static_cast<std::size_t>(source.dataOffset);
    const auto count = static_cast<std::size_t>(source.vectorCount);
    // The last vector needs just its 12 bytes, not a whole stride, and dividing instead of
    // multiplying keeps a huge count from overflowing. With offset 0 and stride 16, 44 bytes hold
    // three vectors: (44 - 12) / 16 = 2, which is not below 3 - 1; a fourth would need 3 and is
    // turned down.
    if (stride < 12 || offset > bytes.size() || (bytes.size() - offset < 12) || (bytes.size() - offset - 12) / stride < count - 1)
        return false;
    for (std::size_t v = 0; v < count; ++v) {
        std::uint32_t words[3];
        std::memcpy(words, bytes.data() + offset + v * stride, 12);
        // The mask takes off the sign bit, so -0 (0x80000000) counts as zero; one other value
        // anywhere settles the answer.
        if (((words[0] | words[1] | words[2]) & 0x7fffffffu) != 0) return false;
    }
    return true;
}

// Removes the first all-zero normal source, in a copy so that other holders of the geometry keep
// theirs. The elements' index blocks stay untouched, so the remaining channel numbers still hold.
void dropZeroNormals(std::shared_ptr<const ImportScene::Geometry>& geometry) {
    const auto& sources = geometry->sources;
    const auto zero = std::find_if(sources.begin(), sources.end(), [](const ImportScene::GeometrySource& source) {
        return source.semantic == ImportScene::Semantic::normal && allZero(source);
    });
    if (zero == sources.end()) return;
    auto copy = std::make_shared<ImportScene::Geometry>(*geometry);
    // The iterator belongs to the old geometry's list, so its position is what carries over to the
    // copy.
    const auto at = zero - sources.begin();
    copy->sources.erase(copy->sources.begin() + at);
    // sourceChannels runs parallel to sources but may be shorter. With sources {normal, vertex}
    // and channels {1, 0}, erasing just the source would leave the positions reading channel 1.
    if (static_cast<std::size_t>(at) < copy->sourceChannels.size()) copy->sourceChannels.erase(copy->sourceChannels.begin() + at);
    geometry = std::move(copy);
}

void addMissingNormals(ImportScene::Node& node) {
    const auto hasNormals = [](const ImportScene::Geometry& geometry) {
        for (const auto& source : geometry.sources) {
            if (source.semantic == ImportScene::Semantic::normal) return true;
        }
        return false;
    };
    if (node.geometry) dropZeroNormals(node.geometry);
    if (node.geometry && !hasNormals(*node.geometry) && node.geometry.use_count() == 1) {
        NormalGeneration::addMissingNormals(*std::const_pointer_cast<ImportScene::Geometry>(node.geometry));
    } else if (node.geometry && !hasNormals(*node.geometry)) {
        // The copy replaces the shared geometry only if generation added a source, so sharing
        // survives when it gives up. If two nodes are the sole holders, the first gets the copy
        // and the second, now alone, is changed in place.
        auto geometry = std::make_shared<ImportScene::Geometry>(*node.geometry);
        const auto sourceCount = geometry->sources.size();
        NormalGeneration::addMissingNormals(*geometry);
        if (geometry->sources.size() != sourceCount) node.geometry = std::move(geometry);
    }
    for (const auto& child : node.children) {
        if (child) addMissingNormals(*child);
    }
}

// Uses its own stack instead of recursion, so a deep tree costs heap and not call stack.
void clearCamerasAndLights(ImportScene::Node& node) {
    std::vector<ImportScene::Node*> stack{&node};
    while (!stack.empty()) {
        ImportScene::Node* current = stack.back();
        stack.pop_back();
        current->hasCamera = false;
        current->hasLight = false;
        for (const auto& child : current->children) {
            if (child) stack.push_back(child.get());
        }
    }
}

// STL files are made for 3D printing, whose convention is Z up (the build plate is the XY plane); the
// preview, like USD's default and OBJ's habit, is Y up.
const Matrix4 zUpToYUp{{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1}};

}  // namespace

Expected<std::shared_ptr<ImportScene::Node>, ModelPreviewImportError> importScene(const std::filesystem::path& file,
                                                                                  const ModelPreviewLimits& limits,
                                                                                  ImportNotes* notes) try {
    // The reason is recorded only when the caller passed notes; the error is returned either way.
    const auto refuse = [&](ModelPreviewImportError error, std::string reason) {
        if (notes) notes->reason = std::move(reason);
        return unexpected(error);
    };
    const std::string extension = ModelPreviewFormat::lowercased(ModelPreviewFormat::pathExtension(file.string()));
    if (!ModelPreviewFormat::supportedExtensions().contains(extension)) {
        return refuse(ModelPreviewImportError::unsupportedFormat, "the extension is not a model format");
    }
    const bool usdFamily = ModelPreviewFormat::sceneKitExtensions().contains(extension);
    if (!usdFamily && !AssetRoad::canImportFileExtension(extension)) {
        return refuse(ModelPreviewImportError::unsupportedFormat, "no road reads this extension");
    }
    // The one open and the one read of the model: both roads take these bytes.
    const auto model = ModelFile::open(file, limits.maxFileSize);
    // Their errors say it all (missing, not a regular file, empty or too large).
    if (!model) return unexpected(model.error());
    auto bytes = ModelFile::read(model->get(), limits.maxFileSize);
    if (!bytes) return unexpected(bytes.error());
    std::error_code error;
    // Made absolute first, since a bare "cube.obj" has an empty parent path. A failure lands in
    // error, and the road then gets an empty folder.
    const auto folder = std::filesystem::absolute(file, error).parent_path();

    std::vector<std::shared_ptr<ImportScene::Node>> topLevel;
    if (usdFamily) {
        auto scene = UsdRoad::readScene(*bytes, file);
        if (!scene) {
            return refuse(scene.error().notUsd ? ModelPreviewImportError::unsupportedFormat : ModelPreviewImportError::failed,
                          scene.error().reason);
        }
        if (notes) notes->skipped = std::move(scene->skipped);
        // Just the children are taken over; the reader's own root is left behind.
        topLevel = std::move(scene->root->children);
    } else {
        // The bytes are moved into the road and must not be used after this call.
        auto objects = AssetRoad::topLevelObjects(std::move(*bytes), error ? std::filesystem::path() : folder,
                                                  extension, limits, notes ? &notes->missingLibraries : nullptr);
        if (!objects) return refuse(objects.error().error, objects.error().reason);
        if (objects->empty()) return refuse(ModelPreviewImportError::emptyModel, "no object in the file");
        topLevel = std::move(*objects);
        for (const auto& object : topLevel) {
            if (!object) continue;
            addMissingNormals(*object);
            // Turning the top-level transform is enough: positions and generated normals stay in
            // the file's own axes.
            if (extension == "stl") object->transform = zUpToYUp * object->transform;
        }
    }
    auto root = std::make_shared<ImportScene::Node>();
    root->children = std::move(topLevel);
    clearCamerasAndLights(*root);
    return root;
} catch (const std::bad_alloc&) {
    return unexpected(ModelPreviewImportError::failed);
} catch (const std::length_error&) {
    // A container asked for more than its maximum size throws this instead of bad_alloc.
    return unexpected(ModelPreviewImportError::failed);
}

// Has its own handlers because the extractor allocates too, outside those of importScene.
Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits,
                                                                     ImportNotes& notes) try {
    auto root = importScene(file, limits, &notes);
    if (!root) return unexpected(root.error());
    std::error_code error;
    const auto folder = std::filesystem::absolute(file, error).parent_path();
    return ModelPreviewExtractor::extract(**root, limits, error ? std::filesystem::path() : folder, &notes.extraction);
} catch (const std::bad_alloc&) {
    return unexpected(ModelPreviewImportError::failed);
} catch (const std::length_error&) {
    return unexpected(ModelPreviewImportError::failed);
}

Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits,
                                                                     ModelPreviewExtractor::ExtractionNotes& notes) {
    ImportNotes all;
    auto payload = importPayload(file, limits, all);
    // Moved on failure as well, so whatever the caller's notes held before is replaced.
    notes = std::move(all.extraction);
    return payload;
}

Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits) {
    ImportNotes notes;
    return importPayload(file, limits, notes);
}

}  // namespace bw::ModelPreviewImporter
