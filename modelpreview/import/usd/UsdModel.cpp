/*
 * Turns the bytes of a USD file into a Model by sniffing the leading bytes, reading one layer and
 * composing it. readModel tells a zip package from a bare layer, readLayer picks the crate or the
 * text reader, and composed applies the layer's own arcs if it has some before building the scene
 * graph. The two routes differ in the texture resolver they hand to composed: byte ranges of the
 * package file, or paths kept inside the model's folder. A failure at a step comes back at once as
 * a ReadFault.
 */
#include "modelpreview/import/usd/UsdModel.h"

#include <optional>
#include <string_view>

#include "modelpreview/import/TextureFiles.h"
#include "modelpreview/import/usd/UsdArcs.h"
#include "modelpreview/import/usd/UsdComposer.h"
#include "modelpreview/import/usd/UsdaReader.h"
#include "modelpreview/import/usd/UsdcReader.h"
#include "modelpreview/import/usd/UsdzPackage.h"

namespace bw::Usd {

namespace {

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

Expected<Layer, ReadFault> readLayer(std::span<const std::uint8_t> bytes) {
    // Starts as an error just to have something to assign to: two branches overwrite it and the
    // third returns.
    Expected<Layer, std::string> layer = unexpected(std::string());
    if (startsWith(bytes, "PXR-USDC")) {
        layer = readCrate(bytes);
    } else if (startsWith(bytes, "#usda ") || startsWith(bytes, "#sdf ")) {
        layer = readText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
        return unexpected(ReadFault{.notUsd = true, .reason = "usd: not a USD layer"});
    }
    if (!layer) return unexpected(ReadFault{.notUsd = false, .reason = layer.error()});
    return std::move(*layer);
}

Expected<Model, ReadFault> composed(const Layer& layer, const TextureResolver& textures) {
    // Owns the layer with its arcs applied while compose reads it; a layer without arcs is
    // composed as it is, with no copy.
    std::optional<Layer> arcsApplied;
    if (hasArcs(layer)) {
        auto applied = applyArcs(layer);
        if (!applied) return unexpected(ReadFault{.notUsd = false, .reason = applied.error()});
        arcsApplied = std::move(*applied);
    }
    auto root = compose(arcsApplied ? *arcsApplied : layer, textures);
    if (!root) return unexpected(ReadFault{.notUsd = false, .reason = root.error()});
    return Model{.root = std::move(*root), .skipped = layer.skipped};
}

}  // namespace

Expected<Model, ReadFault> readModel(std::span<const std::uint8_t> bytes, const std::filesystem::path& modelFile) {
    std::error_code error;
    // The error is kept, not thrown: without an absolute path the package's textures resolve to
    // nothing, but the rest still loads.
    const auto absoluteFile = std::filesystem::absolute(modelFile, error);
    if (startsWith(bytes, "PK\x03\x04")) {
        auto package = readPackage(bytes);
        if (!package) return unexpected(ReadFault{.notUsd = false, .reason = package.error()});
        const auto& root = package->rootLayer();
        auto layer = readLayer(bytes.subspan(root.dataOffset, root.size));
        // The container was recognised as a package, so notUsd is false even when the layer inside
        // is not USD.
        if (!layer) return unexpected(ReadFault{.notUsd = false, .reason = layer.error().reason});
        // A package texture is a byte range of the package file itself.
        const TextureResolver textures = [&](const std::string& assetPath) -> ImportScene::MaterialContents {
            const auto* entry = package->resolve(assetPath);
            if (!entry || error) return std::monostate();
            // An entry of 4096 bytes at offset 128 gives a URL ending in ?offset=128&size=4096.
            return ImportScene::URL{TextureFiles::fileURLString(absoluteFile) + "?offset=" + std::to_string(entry->dataOffset) +
                                    "&size=" + std::to_string(entry->size)};
        };
        return composed(*layer, textures);
    }
    auto layer = readLayer(bytes);
    if (!layer) return unexpected(layer.error());
    // A loose texture is a path inside the model's folder; the texture store keeps it there.
    const TextureResolver textures = [](const std::string& assetPath) -> ImportScene::MaterialContents {
        auto path = pathInside("", assetPath);
        if (!path) return std::monostate();
        return std::move(*path);
    };
    return composed(*layer, textures);
}

}  // namespace bw::Usd
