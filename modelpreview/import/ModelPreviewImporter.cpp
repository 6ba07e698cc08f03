#include "modelpreview/import/ModelPreviewImporter.h"

#include "modelpreview/ModelPreviewFormat.h"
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
void addMissingNormals(ImportScene::Node& node) {
    const auto hasNormals = [](const ImportScene::Geometry& geometry) {
        for (const auto& source : geometry.sources) {
            if (source.semantic == ImportScene::Semantic::normal) return true;
        }
        return false;
    };
    if (node.geometry && !hasNormals(*node.geometry) && node.geometry.use_count() == 1) {
        NormalGeneration::addMissingNormals(*std::const_pointer_cast<ImportScene::Geometry>(node.geometry));
    } else if (node.geometry && !hasNormals(*node.geometry)) {
        auto geometry = std::make_shared<ImportScene::Geometry>(*node.geometry);
        const auto sourceCount = geometry->sources.size();
        NormalGeneration::addMissingNormals(*geometry);
        if (geometry->sources.size() != sourceCount) node.geometry = std::move(geometry);
    }
    for (const auto& child : node.children) {
        if (child) addMissingNormals(*child);
    }
}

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
                                                                                  const ModelPreviewLimits& limits) try {
    const std::string extension = ModelPreviewFormat::lowercased(ModelPreviewFormat::pathExtension(file.string()));
    if (!ModelPreviewFormat::supportedExtensions().contains(extension)) {
        return unexpected(ModelPreviewImportError::unsupportedFormat);
    }
    // A missing or empty file goes on as before: the roads answer for it.
    const auto model = ModelFile::open(file, limits.maxFileSize);
    if (!model && model.error() != ModelPreviewImportError::emptyModel) return unexpected(model.error());
    std::vector<std::shared_ptr<ImportScene::Node>> topLevel;
    bool read = false;
    if (ModelPreviewFormat::sceneKitExtensions().contains(extension)) {
        if (auto sceneRoot = UsdRoad::readScene(file)) {
            topLevel = sceneRoot->children;
            read = true;
        }
    }
    if (!read) {
        if (!AssetRoad::canImportFileExtension(extension)) return unexpected(ModelPreviewImportError::unsupportedFormat);
        if (!model) return unexpected(model.error());
        auto bytes = ModelFile::read(model->get(), limits.maxFileSize);
        if (!bytes) return unexpected(bytes.error());
        std::error_code error;
        const auto folder = std::filesystem::absolute(file, error).parent_path();
        auto objects = AssetRoad::topLevelObjects(std::move(*bytes), error ? std::filesystem::path() : folder,
                                                  extension, limits);
        if (!objects) return unexpected(objects.error());
        if (objects->empty()) return unexpected(ModelPreviewImportError::emptyModel);
        topLevel = std::move(*objects);
        for (const auto& object : topLevel) {
            if (!object) continue;
            addMissingNormals(*object);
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
    return unexpected(ModelPreviewImportError::failed);
}

Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits) {
    ModelPreviewExtractor::ExtractionNotes notes;
    return importPayload(file, limits, notes);
}

Expected<ModelPreviewPayload, ModelPreviewImportError> importPayload(const std::filesystem::path& file,
                                                                     const ModelPreviewLimits& limits,
                                                                     ModelPreviewExtractor::ExtractionNotes& notes) try {
    auto root = importScene(file, limits);
    if (!root) return unexpected(root.error());
    std::error_code error;
    const auto folder = std::filesystem::absolute(file, error).parent_path();
    return ModelPreviewExtractor::extract(**root, limits, error ? std::filesystem::path() : folder, &notes);
} catch (const std::bad_alloc&) {
    return unexpected(ModelPreviewImportError::failed);
} catch (const std::length_error&) {
    return unexpected(ModelPreviewImportError::failed);
}

}  // namespace bw::ModelPreviewImporter
